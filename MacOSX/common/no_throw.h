// The C interfaces of code written in C++: an exception of the C++ side
// (memory running out in a container) becomes the interface's failure
// result and never reaches a C caller.
#pragma once

namespace hvcc {

template <class R, class F>
R no_throw(R fail, F &&f) noexcept
{
    try {
        return f();
    } catch (...) {
        return fail;
    }
}

}  // namespace hvcc
