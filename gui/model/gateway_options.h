// The gateway's client options as the engine reports them:
// "save-password:%d,keep-alive:%d,auto-connect:%d".
#pragma once

namespace hvc::gui {

struct GatewayOptions {
    // -1: not sent.
    int save_password = -1;
    int keep_alive = -1;
    int auto_connect = -1;
    // A key without a value ended the reading; what came before it counts.
    bool format_error = false;
};

// Reads at most the first 255 characters. Unknown keys are skipped.
GatewayOptions ParseGatewayOptions(const char *text);

// What the options change in the profile store.
struct GatewayOptionChanges {
    bool clear_saved_password = false;  // save-password is 0
    bool enable_keepalive = false;      // keep-alive is 1 (never switched off)
};
GatewayOptionChanges DecideGatewayOptionChanges(const GatewayOptions &options);

} // namespace hvc::gui
