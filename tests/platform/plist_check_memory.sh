#!/bin/sh
# What the size check itself holds for a binary list of 255 nested lists of
# 100000 one-byte references each (25 MB on disk, within the whole-file
# limit): it once kept every reference of every open list as a machine word,
# some 200 MB; it should take little beyond the file it reads.
# usage: tests/platform/plist_check_memory.sh   (from the worktree)
set -eu
src=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/deep.bplist" <<'PY'
import struct, sys
n, d = 100000, 255
objs = [bytes([0xAF, 0x12]) + struct.pack('>I', n) + bytes([i + 1]) * n for i in range(d)]
objs.append(bytes([0x51]) + b'x')
out = bytearray(b'bplist00'); offs = []
for o in objs:
    offs.append(len(out)); out += o
table = len(out)
for o in offs:
    out += struct.pack('>I', o)
out += bytes(6) + bytes([4, 1]) + struct.pack('>QQQ', len(objs), 0, table)
open(sys.argv[1], 'wb').write(out)
PY
cat > "$work/drv.cpp" <<'CPP'
#include "platform/plist/plist_bounds.h"
#include <sys/resource.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
int main(int, char **argv)
{
    std::ifstream in(argv[1], std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(in)), {});
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const char *why = pl::over_bounds(d);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("%zu bytes: %s; peak memory %ld MB (%ld MB before the check)\n", d.size(), why ? why : "accepted",
                after.ru_maxrss / 1024, before.ru_maxrss / 1024);
}
CPP
g++ -std=c++20 -O2 -I"$src" "$work/drv.cpp" "$src/platform/plist/plist_bounds.cpp" -o "$work/drv"
"$work/drv" "$work/deep.bplist"
