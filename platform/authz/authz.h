// Authorization references handed between processes: a process creates an
// authorization, passes its 32-byte external form to a privileged daemon,
// and the daemon asks whether that authorization holds a right.
//
// On Linux the authority is a folder of the macOS layout,
// /var/db/hvcauth (sticky, writable by all): an external form is 32 random
// bytes, and its file there (named by the bytes in hex) is owned by the user
// who made it, which only the kernel can vouch for. The right
// "system.privilege.admin" is held by root and by members of the group
// "admin" (or "wheel").
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUTHZ_EXTERNAL_FORM_SIZE 32
#define AUTHZ_RIGHT_ADMIN "system.privilege.admin"

// Status values in the style of the platform's authorization services.
#define AUTHZ_SUCCESS 0
#define AUTHZ_INVALID_REF (-60002)
#define AUTHZ_DENIED (-60005)
#define AUTHZ_INTERNAL (-60008)

// Makes an authorization for the calling user and writes its external form.
int authz_create_external_form(unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE]);

// AUTHZ_SUCCESS when the authorization behind the form holds the right;
// AUTHZ_INVALID_REF when there is no such authorization; AUTHZ_DENIED when
// it does not hold the right.
int authz_copy_right(const unsigned char* form, size_t form_len, const char* right);

// Ends an authorization made by this user.
int authz_free_external_form(const unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE]);

#ifdef __cplusplus
}
#endif
