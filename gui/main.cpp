// halvicordersslvpn: the graphical SSL-VPN client.
#include "app.h"

wxIMPLEMENT_APP(Hvcsslvpnfront);
