// libhvcvpnctl is made of the VPN modules of this folder, the common runtime
// and the engine routines it shares, linked whole; this file only gives the
// library target a source of its own.
