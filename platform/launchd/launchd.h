// Check-in of a launchd job: the job asks the launcher that started it for
// its label and for the listening sockets the launcher opened on its behalf.
//
// On Linux the launcher (the launchctl stand-in of the test bed) hands the
// answer over in the environment variable HVC_LAUNCHD_CHECKIN together with
// the inherited descriptors it names. The text is a list of ';'-separated
// entries:
//   Label=<label>               the job's label
//   Error=<errno>               the check-in is refused with that error
//   Socket=<name>:<fd>[,<fd>]   a named group of listening descriptors
// A process started without a launcher has no such variable: the check-in
// then fails as an IPC failure would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#ifdef __cplusplus
extern "C" {
#endif

#define LAUNCHD_CHECKIN_ENV "HVC_LAUNCHD_CHECKIN"

typedef struct launchd_reply launchd_reply_t;

// The launcher's answer, or null with errno set when no launcher can be
// reached (ESRCH) or the answer cannot be read (EINVAL, ENOMEM).
launchd_reply_t* launchd_checkin(void);

// Parses a check-in text; null with errno set when it is malformed.
launchd_reply_t* launchd_reply_parse(const char* text);

// 0, or the errno value of a refused check-in.
int launchd_reply_error(const launchd_reply_t* reply);

// The job's label, or null when the answer has none.
const char* launchd_reply_label(const launchd_reply_t* reply);

// Number of named socket groups; -1 when the answer has no sockets at all.
int launchd_reply_socket_groups(const launchd_reply_t* reply);

// The descriptors of one named group: their count (and *fds points at them),
// or -1 when the group is missing.
int launchd_reply_sockets(const launchd_reply_t* reply, const char* name, const int** fds);

void launchd_reply_free(launchd_reply_t* reply);

#ifdef __cplusplus
}

// The launcher's side: the check-in text for a job.
std::string launchd_checkin_text(const std::string& label,
                                 const std::vector<std::pair<std::string, std::vector<int>>>& sockets);
#endif
