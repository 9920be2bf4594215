# Writes the header that holds the SHA-256 digest of a helper program built
# beside the program that checks it:
#   cmake -DINPUT=<program> -DOUTPUT=<header> [-DNAME=<name>] -P digest.cmake
# The header defines expected_<name>_digest (NAME defaults to subproc). It is
# rewritten only when the digest changes, so that its users are rebuilt only
# then.
if(NOT DEFINED NAME)
  set(NAME subproc)
endif()
file(SHA256 "${INPUT}" digest)
set(content "// Written by the build from the ${NAME} built beside its user.
#pragma once
inline constexpr char expected_${NAME}_digest[] = \"${digest}\";
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
