// Splits a gateway URL typed by the user into its parts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct url_parts {
    char *scheme;
    char *host;
    char *port;
    char *path;
    char *query;
    char *fragment;
    char *user;
    char *password;
} url_parts;

url_parts *parse_url(const char *url);
void free_url(url_parts *url);

#ifdef __cplusplus
}
#endif
