// Which implementation of the framing loops runs: the vector one where the
// processor has it, else the portable one. Both give the same results; tests
// and benchmarks switch between them to compare.
#pragma once

namespace hvc::hdlc {

// True when this build and this processor can run the vector path.
bool vector_path_available();

// Selects the vector path (when available) or the portable one for the
// whole process; returns whether the vector path was selected before.
bool use_vector_path(bool on);

} // namespace hvc::hdlc
