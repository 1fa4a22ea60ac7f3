/* Inflates the sheet and shared strings parts of a workbook with libzip, as our reader does, and drops the bytes:
 * the least our reader can take, as it reads through the same library. */
#include <zip.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s workbook.xlsx\n", argv[0]);
        return 2;
    }
    int code = 0;
    zip_t *zip = zip_open(argv[1], ZIP_RDONLY, &code);
    if (!zip)
        return 1;
    static char buffer[1 << 17];
    long long total = 0;
    zip_int64_t entries = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char *name = zip_get_name(zip, (zip_uint64_t)i, 0);
        if (!name || (strncmp(name, "xl/worksheets/", 14) != 0 && strcmp(name, "xl/sharedStrings.xml") != 0))
            continue;
        zip_file_t *file = zip_fopen_index(zip, (zip_uint64_t)i, 0);
        if (!file)
            return 1;
        zip_int64_t got;
        while ((got = zip_fread(file, buffer, sizeof buffer)) > 0)
            total += got;
        zip_fclose(file);
        if (got < 0)
            return 1;
    }
    zip_discard(zip);
    printf("inflated %lld bytes\n", total);
    return 0;
}
