// libhvccommon is made of the modules of this folder, linked whole; this
// file only gives the library target a source of its own.
