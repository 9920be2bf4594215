// Routes: the backup is the main table as `ip` prints it. Every route we
// add or replace is first journalled, destination and the words we gave,
// so that a restore (even after we were killed half-way) removes exactly
// what is ours and puts back what we displaced, and only there: a
// destination that someone changed since, and every destination we never
// touched, stay as they are now, whatever the backup says.
//
// A route is ours by what the kernel says, not by a name: one on the
// tunnel's interface only while that interface is the one we set routes
// on (same index), a journalled one only while no running tunnel of
// anyone holds its interface. Once pppd is gone its interface name may be
// another tunnel's.
#include "subproc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace hvc::subproc {
namespace {

const char *const routes_file = "routes";
const char *const boot_file = "boot_id";
const char *const journal_file = "added";
// Command 1's own routes: the last run's set only, replaced whole by the
// next run, so that repeating it neither grows this file nor leaves the
// earlier run's routes behind.
const char *const tunnel_journal_file = "added.tunnel";
const char *const iface_file = "iface";
constexpr std::size_t max_table = std::size_t(16) << 20;

using route_op = std::vector<std::string>;


route_op op(const char *verb, const std::vector<std::string> &tokens)
{
    route_op o{"route", verb};
    o.insert(o.end(), tokens.begin(), tokens.end());
    return o;
}

// In order: runs of batch-safe operations go through one `ip -batch`, the
// rare others (odd device names) one `ip` each, with an argument vector.
bool apply(const std::vector<route_op> &ops)
{
    bool ok = true;
    std::string batch;
    auto flush = [&] {
        if (!batch.empty() && run_ip({"-4", "-force", "-batch", "-"}, nullptr, batch) != 0)
            ok = false;
        batch.clear();
    };
    for (const auto &o : ops) {
        if (std::all_of(o.begin(), o.end(), [](const std::string &t) { return batch_safe(t); })) {
            for (std::size_t i = 0; i < o.size(); ++i)
                batch += (i ? " " : "") + o[i];
            batch += '\n';
            continue;
        }
        flush();
        std::vector<std::string> args{"-4"};
        args.insert(args.end(), o.begin(), o.end());
        if (run_ip(args) != 0)
            ok = false;
    }
    flush();
    return ok;
}

struct journal_entry {
    std::string dest;
    std::string given;  // the words of our `ip route` after the verb
};

// false (said) when the file cannot be read whole: a journal cut short
// would have a restore leave routes behind, or a set-up take them for
// another's.
bool read_journal_file(state &st, const char *name, std::vector<journal_entry> &out)
{
    out.clear();
    std::string text;
    if (read_file_at(st.user.get(), name, text, max_table) == read_result::failed) {
        say("cannot read the route journal %s: %s", name, errno ? strerror(errno) : "too large");
        return false;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out.push_back({line.substr(0, tab), line.substr(tab + 1)});
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return true;
}

bool read_journal(state &st, std::vector<journal_entry> &out)
{
    std::vector<journal_entry> set;
    if (!read_journal_file(st, journal_file, out) || !read_journal_file(st, tunnel_journal_file, set))
        return false;
    std::move(set.begin(), set.end(), std::back_inserter(out));
    return true;
}

journal_entry entry_of(const route_op &o)
{
    // o is {"route", verb, dest, ...}
    std::string given;
    for (std::size_t i = 2; i < o.size(); ++i)
        given += (i > 2 ? " " : "") + o[i];
    return {o[2], given};
}

bool matches(const route_line &r, const journal_entry &e)
{
    return e.dest == r.dest && (r.key == e.given || r.key.starts_with(e.given + " "));
}

bool journal(state &st, const route_op &o)
{
    const journal_entry e = entry_of(o);
    return append_line_at(st.user.get(), journal_file, e.dest + "\t" + e.given);
}

struct ownership {
    std::vector<journal_entry> journal;
    std::string iface;        // the interface command 1 set routes on
    bool iface_live = false;  // and it is still that interface
    std::set<std::string> others;  // interfaces of other running tunnels
};

// `ip` prints a route as it was given, perhaps with words added after.
bool ours(const route_line &r, const ownership &o)
{
    for (const auto &d : r.devs)
        if (o.others.count(d))
            return false;
    if (!o.iface.empty() && std::find(r.devs.begin(), r.devs.end(), o.iface) != r.devs.end())
        return o.iface_live;
    return std::any_of(o.journal.begin(), o.journal.end(), [&](const journal_entry &e) { return matches(r, e); });
}

std::set<std::string> held_interfaces(const std::vector<tunnel> &others)
{
    std::set<std::string> out;
    for (const auto &t : others)
        out.insert(t.iface());
    return out;
}

void clear_route_state(state &st)
{
    remove_at(st.user.get(), routes_file);
    remove_at(st.user.get(), journal_file);
    remove_at(st.user.get(), tunnel_journal_file);
    remove_at(st.user.get(), iface_file);
    remove_at(st.user.get(), boot_file);
}

// The routes an earlier command 1 of this tunnel set that this one does not
// set again: each goes, where it is still as we set it, and what the backup
// had at its destination comes back. Returns the entries that could not be
// taken back (they stay in the journal for the restore).
std::vector<journal_entry> take_back(state &st, const std::vector<journal_entry> &dropped,
                                     const std::vector<route_line> &current)
{
    if (dropped.empty())
        return {};
    std::string text;
    if (read_file_at(st.user.get(), routes_file, text, max_table) != read_result::ok) {
        say("cannot read the route backup; earlier routes left for the restore");
        return dropped;
    }
    const std::vector<route_line> backup = parse_route_table(text);
    std::vector<route_op> ops;
    std::set<std::string> now_keys;
    for (const auto &c : current)
        now_keys.insert(c.key);
    std::set<std::string> freed;
    for (const auto &e : dropped)
        for (const auto &c : current)
            if (matches(c, e)) {
                ops.push_back(op("del", c.tokens));
                now_keys.erase(c.key);
                freed.insert(e.dest);
            }
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &b : backup)
            if (freed.count(b.dest) && !now_keys.count(b.key) && b.has_gateway == (pass == 1))
                ops.push_back(op("add", b.tokens));
    apply(ops);
    std::vector<route_line> after;
    if (!read_route_table(after))
        return dropped;
    std::vector<journal_entry> left;
    for (const auto &e : dropped)
        if (std::any_of(after.begin(), after.end(), [&](const route_line &r) { return matches(r, e); }))
            left.push_back(e);
    return left;
}

// The table as it would be without the routes an earlier command 1 of this
// tunnel set: those go, and what the backup had at their destinations
// comes back. Exclusive routing is worked out from this, so that a repeated
// command 1 finds the machine's own default gateway and local networks,
// not the tunnel's routes that replaced them, and sets the same routes.
std::vector<route_line> table_before_tunnel(state &st, const std::vector<route_line> &current,
                                            const std::vector<journal_entry> &earlier)
{
    std::vector<route_line> out;
    std::set<std::string> replaced, keys;
    for (const auto &c : current) {
        keys.insert(c.key);
        if (std::any_of(earlier.begin(), earlier.end(), [&](const journal_entry &e) { return matches(c, e); }))
            replaced.insert(c.dest);
        else
            out.push_back(c);
    }
    std::string text;
    if (replaced.empty() || read_file_at(st.user.get(), routes_file, text, max_table) != read_result::ok)
        return out;
    for (auto &b : parse_route_table(text))
        if (replaced.count(b.dest) && !keys.count(b.key))
            out.push_back(std::move(b));
    return out;
}

}  // namespace

bool read_route_table(std::vector<route_line> &out)
{
    std::string text;
    if (run_ip({"-4", "-o", "route", "show", "table", "main"}, &text) != 0)
        return false;
    out = parse_route_table(text);
    return true;
}

bool restore_routes(state &st, const std::vector<tunnel> &others)
{
    std::string text, boot, iface;
    switch (read_file_at(st.user.get(), routes_file, text, max_table)) {
    case read_result::missing:
        return true;
    case read_result::failed:
        say("cannot read the route backup");
        return false;
    case read_result::ok:
        break;
    }
    // An error is no other boot: the backup stays for a later restore.
    const read_result boot_read = read_file_at(st.user.get(), boot_file, boot, 128);
    const std::string this_boot = boot_id();
    if (boot_read == read_result::failed || this_boot.empty()) {
        say("cannot tell whether the route backup is from this boot; routes not restored");
        return false;
    }
    while (!boot.empty() && boot.back() == '\n')
        boot.pop_back();
    if (boot != this_boot) {
        say("route backup is from before a restart; discarded");
        clear_route_state(st);
        return true;
    }
    ownership own;
    if (read_file_at(st.user.get(), iface_file, iface, 64) == read_result::failed ||
        !read_journal(st, own.journal)) {
        say("cannot read the route journal; routes not restored");
        return false;
    }
    {
        std::istringstream in(iface);
        int index = 0;
        if (in >> own.iface >> index && valid_ifname(own.iface) && index > 0)
            own.iface_live = interface_index(own.iface) == std::optional<int>(index);
        else
            own.iface.clear();  // without its index it is only a name
    }
    own.others = held_interfaces(others);

    std::vector<route_line> backup = parse_route_table(text), current;
    if (!read_route_table(current)) {
        say("cannot read the routing table; routes not restored");
        return false;
    }
    // A destination of ours comes back as the backup has it only when
    // nothing but our routes and the backup's is there now.
    std::set<std::string> backup_keys, freed;
    for (const auto &b : backup)
        backup_keys.insert(b.key);
    for (const auto &e : own.journal) {
        bool foreign = std::any_of(current.begin(), current.end(), [&](const route_line &c) {
            return c.dest == e.dest && !ours(c, own) && !backup_keys.count(c.key);
        });
        if (foreign)
            say("the route to %s was changed since the tunnel set it; left as it is", e.dest.c_str());
        else
            freed.insert(e.dest);
    }
    std::vector<route_op> ops;
    std::set<std::string> now_keys;
    for (const auto &c : current) {
        now_keys.insert(c.key);
        if (ours(c, own) && !(freed.count(c.dest) && backup_keys.count(c.key)))
            ops.push_back(op("del", c.tokens));
    }
    // Routes to a gateway need the route to the gateway's network first.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &b : backup)
            if (freed.count(b.dest) && !now_keys.count(b.key) && b.has_gateway == (pass == 1))
                ops.push_back(op("add", b.tokens));
    apply(ops);

    bool exact = true;
    if (!read_route_table(current)) {
        say("cannot read the routing table after the restore");
        exact = false;
    } else {
        std::set<std::string> now;
        for (const auto &c : current) {
            now.insert(c.key);
            if (!backup_keys.count(c.key) && ours(c, own)) {
                say("could not remove route: %s", c.key.c_str());
                exact = false;
            }
        }
        for (const auto &b : backup)
            if (freed.count(b.dest) && !now.count(b.key)) {
                say("could not bring back route: %s", b.key.c_str());
                exact = false;
            }
    }
    // A route that cannot come back (its device is gone) would otherwise
    // be retried, and fail, on every later run.
    clear_route_state(st);
    return exact;
}

bool has_route_backup(state &st)
{
    struct stat sb;
    return fstatat(st.user.get(), routes_file, &sb, AT_SYMLINK_NOFOLLOW) == 0;
}

bool backup_routes(state &st, const std::vector<tunnel> &others)
{
    if (has_route_backup(st)) {
        say("routes of an earlier tunnel were not restored; restoring them first");
        restore_routes(st, others);
    }
    std::string text;
    if (run_ip({"-4", "-o", "route", "show", "table", "main"}, &text) != 0) {
        say("cannot read the routing table; no backup made");
        return false;
    }
    remove_at(st.user.get(), journal_file);
    remove_at(st.user.get(), iface_file);
    if (!write_file_at(st.user.get(), boot_file, boot_id() + "\n") ||
        !write_file_at(st.user.get(), routes_file, text)) {
        say("cannot write the route backup");
        clear_route_state(st);
        return false;
    }
    return true;
}

namespace {

// The host route that keeps the way to `server` out of the tunnel, as the
// table `current` goes now; nothing when none is needed (one is there, or
// the way is a tunnel's) or none can be made. `tunnel_iface` is the
// caller's own tunnel, once it runs.
std::optional<std::vector<std::string>> server_route(const std::string &dest, const std::vector<tunnel> &others,
                                                    const std::vector<route_line> &current,
                                                    const std::string &tunnel_iface = {})
{
    for (const auto &c : current)
        if (c.plain && c.dest == dest)
            return std::nullopt;  // a host route is there already
    std::string text;
    if (run_ip({"-4", "-o", "route", "get", dest}, &text) != 0) {
        say("no route to %s; no host route added", dest.c_str());
        return std::nullopt;
    }
    auto way = parse_route_get(text);
    if (!way) {
        say("no usable route to %s; no host route added", dest.c_str());
        return std::nullopt;
    }
    if (way->local)
        return std::nullopt;  // our own address: nothing to keep out of the tunnel
    if (held_interfaces(others).count(way->dev)) {
        say("the way to %s is another user's tunnel; no host route added", dest.c_str());
        return std::nullopt;
    }
    if (!tunnel_iface.empty() && way->dev == tunnel_iface) {
        say("the way to %s is this tunnel; no host route added", dest.c_str());
        return std::nullopt;
    }
    std::vector<std::string> route{dest};
    if (!way->via.empty())
        route.insert(route.end(), {"via", way->via});
    route.insert(route.end(), {"dev", way->dev});
    if (way->via.empty())
        route.insert(route.end(), {"scope", "link"});
    return route;
}

}  // namespace

bool add_server_route(state &st, std::uint32_t server, const std::vector<tunnel> &others)
{
    std::vector<route_line> current;
    if (!read_route_table(current))
        return false;
    const std::string dest = format_ipv4(server);
    auto route = server_route(dest, others, current);
    if (!route)
        return true;
    if (!journal(st, op("add", *route))) {
        say("cannot write the route journal; no host route added");
        return false;
    }
    if (!apply({op("add", *route)})) {
        say("cannot add the host route to %s", dest.c_str());
        return false;
    }
    return true;
}

std::string route_conflict(const std::vector<tunnel> &others, const request &req,
                           const std::vector<route_item> &split, const std::vector<route_line> &table)
{
    if (others.empty())
        return {};
    const std::set<std::string> held = held_interfaces(others);
    const std::string names = [&] {
        std::string n;
        for (const auto &h : held)
            n += (n.empty() ? "" : ", ") + h;
        return n;
    }();
    bool takes_default = split.empty() || std::any_of(split.begin(), split.end(), [](const route_item &i) {
                             return i.prefix == 0;
                         });
    if (takes_default)
        return std::string(req.exclusive && split.empty() ? "exclusive routing" : "the default route") +
               " is for a tunnel that runs alone, and another user's tunnel runs (" + names + ")";
    for (const auto &item : split) {
        for (const auto &r : table) {
            auto dev = std::find_if(r.devs.begin(), r.devs.end(), [&](const std::string &d) { return held.count(d); });
            if (dev == r.devs.end())
                continue;
            auto theirs = parse_route_destination(r.dest);
            if (!theirs || networks_overlap({item.network, item.prefix}, *theirs))
                return "the route to " + route_destination(item.network, item.prefix) + " overlaps " + r.dest +
                       " of another user's tunnel (" + *dev + ")";
        }
    }
    return {};
}

bool setup_routes(state &st, const tunnel &own, const request &req, const std::vector<route_item> &split,
                  const std::vector<tunnel> &others)
{
    const std::string &iface = own.ifname;
    std::vector<route_line> current;
    if (!read_route_table(current))
        return false;
    std::vector<journal_entry> earlier;
    if (!read_journal_file(st, tunnel_journal_file, earlier)) {
        say("routes left alone");
        return false;
    }
    std::vector<route_op> ops;
    // The host route to the server is part of the set: a run with another
    // server replaces it, so that repeating command 1 with new servers
    // neither grows the table nor the journal. Looked up before the
    // tunnel's routes change, and kept as it is when an earlier run of
    // this tunnel set it.
    const std::string server = format_ipv4(req.server);
    if (auto route = server_route(server, others, current, iface)) {
        ops.push_back(op("add", *route));
    } else {
        for (const auto &c : current)
            for (const auto &e : earlier)
                if (c.plain && c.dest == server && matches(c, e) && ops.empty()) {
                    route_op keep{"route", "replace"};
                    std::istringstream words(e.given);
                    for (std::string w; words >> w;)
                        keep.push_back(w);
                    ops.push_back(std::move(keep));
                }
    }
    if (!split.empty()) {
        for (const auto &item : split)
            ops.push_back(op("replace", {route_destination(item.network, item.prefix), "dev", iface}));
    } else {
        if (req.exclusive) {
            // Exclusive routing: the local networks, too, are reached
            // through the tunnel. The old default gateway keeps a host
            // route so that the host route to the VPN server still works.
            // Replaced, not added: a repeated command 1 finds its own there.
            const std::vector<route_line> machine = table_before_tunnel(st, current, earlier);
            std::set<std::string> hosts;
            for (const auto &c : machine)
                if (c.plain && c.dest.find('/') == std::string::npos)
                    hosts.insert(c.dest);
            for (const auto &c : machine) {
                if (!c.plain || c.dest != "default")
                    continue;
                auto via = std::find(c.tokens.begin(), c.tokens.end(), "via");
                auto dev = std::find(c.tokens.begin(), c.tokens.end(), "dev");
                if (via == c.tokens.end() || via + 1 == c.tokens.end() || dev == c.tokens.end() ||
                    dev + 1 == c.tokens.end() || hosts.count(via[1]))
                    continue;
                std::uint32_t ignored;
                if (!parse_ipv4(via[1], ignored))
                    continue;
                hosts.insert(via[1]);
                ops.push_back(op("replace", {via[1], "dev", dev[1], "scope", "link"}));
            }
            for (const auto &c : machine) {
                if (!c.plain || c.has_gateway || !c.link_scope || c.devs.size() != 1 ||
                    c.devs[0] == "lo" || c.devs[0] == iface ||
                    c.dest.find('/') == std::string::npos)
                    continue;
                ops.push_back(op("replace", {c.dest, "dev", iface}));
            }
        }
        ops.push_back(op("replace", {"default", "dev", iface}));
    }
    if (!write_file_at(st.user.get(), iface_file, iface + " " + std::to_string(own.ifindex) + "\n")) {
        say("cannot write the route journal; routes left alone");
        return false;
    }
    // This run's set, each route once, replaces the earlier run's: what that
    // one set and this one does not goes first. Journalled before anything
    // changes, so that a restore after we are killed knows both.
    std::vector<journal_entry> set;
    for (const auto &o : ops) {
        journal_entry e = entry_of(o);
        if (std::none_of(set.begin(), set.end(), [&](const journal_entry &s) { return s.given == e.given; }))
            set.push_back(std::move(e));
    }
    std::vector<journal_entry> dropped;
    for (const auto &e : earlier)
        if (std::none_of(set.begin(), set.end(), [&](const journal_entry &s) { return s.given == e.given; }))
            dropped.push_back(e);
    auto write_set = [&](const std::vector<journal_entry> &extra) {
        std::string text;
        for (const std::vector<journal_entry> *list : {&std::as_const(set), &extra})
            for (const auto &e : *list)
                text += e.dest + "\t" + e.given + "\n";
        return write_file_at(st.user.get(), tunnel_journal_file, text);
    };
    if (!write_set(dropped)) {
        say("cannot write the route journal; routes left alone");
        return false;
    }
    const std::vector<journal_entry> left = take_back(st, dropped, current);
    if (left.size() != dropped.size() && !write_set(left))
        say("cannot write the route journal");
    if (!apply(ops)) {
        say("some routes through %s could not be set", iface.c_str());
        return false;
    }
    return true;
}

}  // namespace hvc::subproc
