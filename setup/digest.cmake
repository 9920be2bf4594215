# Writes the header that holds the SHA-256 digest of the subproc built
# beside setup:  cmake -DINPUT=<subproc> -DOUTPUT=<header> -P digest.cmake
# The header is rewritten only when the digest changes, so that setup is
# rebuilt only then.
file(SHA256 "${INPUT}" digest)
set(content "// Written by the build from the subproc built beside setup.
#pragma once
inline constexpr char expected_subproc_digest[] = \"${digest}\";
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
