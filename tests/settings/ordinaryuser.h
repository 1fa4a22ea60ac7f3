// File access checked as an ordinary user, so that permissions bind also in a test run as root.
#pragma once

#ifndef _WIN32
#include <sys/fsuid.h>
#include <unistd.h>
#endif

// As root, file access is checked as the user "nobody" for the object's lifetime; otherwise it changes nothing.
class FileAccessAsOrdinaryUser {
public:
#ifdef _WIN32
    // Windows has no file-system user of its own to take: the tests that need one are Linux's.
    FileAccessAsOrdinaryUser() : m_active(false) {}
    ~FileAccessAsOrdinaryUser() = default;
#else
    FileAccessAsOrdinaryUser() : m_active(geteuid() == 0) {
        if (m_active) {
            setfsgid(65534);
            setfsuid(65534);
        }
    }
    ~FileAccessAsOrdinaryUser() {
        if (m_active) {
            setfsuid(0);
            setfsgid(0);
        }
    }
#endif
    FileAccessAsOrdinaryUser(const FileAccessAsOrdinaryUser &) = delete;
    FileAccessAsOrdinaryUser &operator=(const FileAccessAsOrdinaryUser &) = delete;

private:
    bool m_active;
};
