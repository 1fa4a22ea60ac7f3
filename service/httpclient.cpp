// HTTP over libcurl.
#include "service/httpclient.h"

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;
