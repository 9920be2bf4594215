// The file work of setup's root run. Until it is done the package directory
// belongs to the user who unpacked it, who could put a link or another file
// under any name in it at any moment; so these steps work on the
// directory's descriptor (opened when the run started, never looked up by
// name again), open each file relative to it, never follow a link, and
// change the file through the descriptor they opened. They change the owner
// or mode of nothing but the package's files (a manifest). The install
// script calls them; it never opens, changes or reads a file of the package
// directory as root. dir_path names the directory in messages only.
#pragma once

#include "digest.h"

// Copies License.txt to standard output. 0, or -1 when it is missing or
// not a plain file (a link, a file with other names, a device...).
int show_license(int dir, const char *dir_path);
// Leaves the marker .nolicense, writable for all, by which the run that
// asked for root rights knows that the licence was declined. 0 or -1.
int decline_license(int dir, const char *dir_path);
// Makes the directory root's and unwritable, then checks the helper
// subproc against expected_digest on the descriptor it changes and makes
// it set-user-ID root; makes the wait script, setup itself (which must be
// the file `self` is open on) and its name setuplaunch root's and
// unwritable, so that later root runs start nothing a user can change;
// removes the logs that earlier installations left writable for all (each
// user's log, and pppd's, are subproc's to make). 0, or -1 with the owners
// and modes changed so far put back. Each failure is written to the install log and to standard error.
int install_helper(int dir, const char *dir_path, const char expected_digest[SHA256_HEX_SIZE], int self);
