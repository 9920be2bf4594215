// Authorization references handed between processes: a process holds an
// authorization, passes its 32-byte external form to a privileged daemon,
// and the daemon asks whether that authorization holds a right.
//
// On Linux the authority is root: it issues an authorization to one user
// for a limited time, and keeps its record in the folder /var/db/hvcauth of
// the macOS layout, which only root may list, read or write (0700). An
// external form is 32 random bytes; its record is named by the form's
// SHA-256 and holds the user and the moment the authorization ends. Only a
// record that root made in that folder counts: a regular file of root with
// one link, opened without following links. The right
// "system.privilege.admin" is held by root, by members of the group
// "admin" (or "wheel"), and by the users whose ids root lists in the
// authority's file "admins" (decimal ids separated by white space; the
// file, like the records, root's and closed to others).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUTHZ_EXTERNAL_FORM_SIZE 32
#define AUTHZ_RIGHT_ADMIN "system.privilege.admin"
#define AUTHZ_DEFAULT_LIFETIME 300 // seconds

// Status values in the style of the platform's authorization services.
#define AUTHZ_SUCCESS 0
#define AUTHZ_INVALID_REF (-60002)
#define AUTHZ_DENIED (-60005)
#define AUTHZ_INTERNAL (-60008)

// Issues an authorization to user for lifetime seconds and writes its
// external form. Only root issues: AUTHZ_DENIED for any other caller.
int authz_issue_external_form(uid_t user, unsigned lifetime, unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE]);

// An authorization for the calling user, for AUTHZ_DEFAULT_LIFETIME seconds
// (so, here, only root gets one).
int authz_create_external_form(unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE]);

// AUTHZ_SUCCESS when the authorization behind the form holds the right;
// AUTHZ_INVALID_REF when there is no such authorization (or it has ended);
// AUTHZ_DENIED when it does not hold the right.
int authz_copy_right(const unsigned char* form, size_t form_len, const char* right);

// The user the authorization was issued to: AUTHZ_SUCCESS with *user set,
// or AUTHZ_INVALID_REF.
int authz_form_user(const unsigned char* form, size_t form_len, uid_t* user);

// Ends an authorization (root only).
int authz_free_external_form(const unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE]);

// The authority's folder under the macOS root.
const char* authz_authority_dir(void);

#ifdef __cplusplus
}
#endif
