/*
 * Appends the gateway's text log: open chooses the file once, request and event each build one
 * whole record in memory, and write_record pushes that record to the descriptor in a loop.
 */
#include "request_log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace testgw {

bool RequestLog::open(const std::string &path)
{
    // With an empty path fd_ stays unset, so request and event return at once and nothing is
    // logged.
    if (path.empty())
        return true;
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return static_cast<bool>(fd_);
}

void RequestLog::request(int conn, const HttpRequest &r)
{
    if (!fd_)
        return;
    std::string rec = "request " + std::to_string(++requests_) + " conn " + std::to_string(conn) + "\n";
    rec += "method " + escape_line(r.method) + "\n";
    rec += "path " + escape_line(r.target) + "\n";
    for (const auto &[k, v] : r.headers)
        rec += "header " + escape_line(k) + ": " + escape_line(v) + "\n";
    if (!r.body.empty())
        rec += "body " + escape_line(r.body) + "\n";
    rec += "end\n";
    write_record(rec);
}

void RequestLog::event(std::string_view line)
{
    if (!fd_)
        return;
    std::string rec = "event ";
    rec += escape_line(line);
    rec += '\n';
    write_record(rec);
}

void RequestLog::write_record(const std::string &rec)
{
    std::string_view rest = rec;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
        // A write cut short by a signal is retried; any other error, or a zero-byte write,
        // abandons the rest of the record.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace testgw
