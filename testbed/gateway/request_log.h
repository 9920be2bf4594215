// The gateway's log, which tests read to see what the client sent.
//
// Every request is one record:
//   request N conn C
//   method POST
//   path /remote/logincheck            (the request target, query included)
//   header Content-Length: 87          (one line per header, as sent)
//   body username=demo&credential=...  (escaped with escape_line; absent when empty)
//   end
// Everything else is one line: "event NAME key=value ...".
// Each record is written with one write(2) and so is on disk at once.
#pragma once

#include "http.h"

#include <atomic>
#include <string>
#include <string_view>

#include "engine/unique_fd.h"

namespace testgw {

class RequestLog {
public:
    // An empty path logs nothing. False when the file cannot be opened.
    bool open(const std::string &path);

    void request(int conn, const HttpRequest &request);
    void event(std::string_view line);

private:
    void write_record(const std::string &record);

    hvc::unique_fd fd_;
    std::atomic<unsigned long> requests_{0};
};

} // namespace testgw
