// Connect, the 100 ms status poll, keep-alive reconnection and the
// gateway's client options.
#include "frame.h"

#include "app.h"
#include "dialog_support.h"
#include "gateway_options.h"
#include "local_text.h"
#include "log.h"
#include "number_text.h"
#include "prompt_text.h"
#include "server_address.h"
#include "status_format.h"

#include <wx/msgdlg.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Every text the engine hands over fits here.
constexpr size_t text_size = 16384;

// Runs on the engine's event thread: the store and the windows belong to
// the GUI thread, so the values only travel there.
int OnGatewayOptions(void *, const char *text)
{
    // Parsed here, on the engine's thread; the lambda below captures the parsed options by value,
    // so it holds no pointer into text.
    const hvc::gui::GatewayOptions options = hvc::gui::ParseGatewayOptions(text);
    if (options.format_error)
        dbg_msg(0, "xml config format error: %s\n", text ? text : "");
    // Without an application object the options are logged at most and dropped.
    if (wxTheApp) {
        wxTheApp->CallAfter([options] {
            // Looked up when the lambda runs, not when it was queued: the window may have gone
            // meanwhile, and then nothing is applied.
            if (HvcsslvpnFrame *frame = GetMainWindow())
                frame->ApplyGatewayOptions(options.save_password, options.keep_alive, options.auto_connect);
        });
    }
    // The result is always 0, whatever the text held.
    return 0;
}

const char *or_empty(const char *text)
{
    return text ? text : "";
}

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Reads the form and the profile store, checks the address, ports and identity, then creates and
// attaches a session. It returns 0 only when a session was attached and -1 otherwise. It also
// returns -1 at once when a session already exists. may_retry is set to true only when creation
// failed with ETIMEDOUT or EAGAIN.
int HvcsslvpnFrame::StartConnection(bool *may_retry)
{
    if (may_retry)
        *may_retry = false;
    if (m_session)
        return -1;

    // The proxy comes from the profile store, not the form; a null setting is treated as empty.
    const char *proxy_server = or_empty(profile_store_get_proxyserver(m_store));
    const char *proxy_port_text = or_empty(profile_store_get_proxyport(m_store));
    const char *proxy_user = or_empty(profile_store_get_proxyuser(m_store));
    const char *proxy_password = or_empty(profile_store_get_proxypasswd(m_store));

    std::string certificate, certificate_password, server, port_field, user, password;
    // When the helper refuses any field, its message is shown and nothing is started.
    if (std::optional<wxString> refused = ReadFieldBytes({{m_certificate, "Certificate", &certificate},
                                                          {m_certificatePassword, "Certificate password", &certificate_password},
                                                          {m_server, "Server", &server},
                                                          {m_port, "Port", &port_field},
                                                          {m_user, "User", &user},
                                                          {m_password, "Password", &password}})) {
        wxMessageBox(*refused, "Error", wxOK | wxICON_INFORMATION, this);
        return -1;
    }

    const hvc::gui::GatewayAddress address = hvc::gui::ResolveServerText(server, port_field);
    if (!address.valid) {
        wxMessageBox(wxString::Format("Invalid VPN server address: '%s'", m_server->GetValue()),
                     "Invalid VPN server address", wxOK | wxICON_INFORMATION, this);
        return -1;
    }
    // Stored before the port check, so the status poll shows the typed address even when the port
    // is refused. A host longer than the buffer is cut to its size minus one, and the zeroed tail
    // keeps it NUL-terminated.
    memset(m_gatewayHost, 0, sizeof m_gatewayHost);
    memcpy(m_gatewayHost, address.host.data(), std::min(address.host.size(), sizeof m_gatewayHost - 1));
    memset(m_realm, 0, sizeof m_realm);
    memcpy(m_realm, address.realm.data(), std::min(address.realm.size(), sizeof m_realm - 1));
    m_gatewayPort = address.port;

    // The engine takes the port as an int and the network as 16 bits: a
    // number outside that range would reach some other port.
    if (!hvc::gui::IsPortNumber(address.port)) {
        wxMessageBox(wxString::Format("Invalid VPN server port: '%s'", FromLocal(address.port_text)), "Invalid Port",
                     wxOK | wxICON_INFORMATION, this);
        return -1;
    }

    // Either a user name or a certificate is enough; only when both are empty is the attempt
    // refused.
    if (user.empty() && certificate.empty()) {
        wxMessageBox("Please enter a valid user name or certificate", "Invalid user name or certificate",
                     wxOK | wxICON_INFORMATION, this);
        return -1;
    }

    // With no proxy server the port text is not looked at, and 0 is passed.
    long proxy_port = 0;
    if (proxy_server[0] != '\0') {
        std::optional<long> value = hvc::gui::ParseWholeNumber(proxy_port_text);
        if (!value || !hvc::gui::IsPortNumber(*value)) {
            wxMessageBox(wxString::Format("Invalid proxy port: '%s'", FromLocal(proxy_port_text)), "Invalid Port",
                         wxOK | wxICON_INFORMATION, this);
            return -1;
        }
        proxy_port = *value;
    }

    const char *error = nullptr;
    // An empty realm or certificate goes to the engine as null, but an empty certificate password
    // goes as an empty string.
    sslvpn_session *session = sslvpn_session_create(
        m_homePath, m_gatewayHost, static_cast<int>(m_gatewayPort), m_realm[0] ? m_realm : nullptr, user.c_str(),
        password.c_str(), proxy_server, static_cast<int>(proxy_port), proxy_user, proxy_password,
        certificate.empty() ? nullptr : certificate.c_str(), certificate_password.c_str(), &error);
    if (!session) {
        // errno is taken at once, before formatting the message can change it.
        const int why = errno;
        char text[1024];
        snprintf(text, sizeof text, "Start SSLVPN error: %s", or_empty(error));
        // A name server that did not answer within the login's time, or
        // could not answer now, says nothing of the gateway's name.
        if (may_retry && (why == ETIMEDOUT || why == EAGAIN)) {
            *may_retry = true;
            // A retryable failure only updates the status line, so the keep-alive retries open no
            // message boxes.
            SetStatusText(text);
            return -1;
        }
        // The user's quit signal ended the lookup: the program is ending.
        if (why == EINTR && TerminateRequested())
            return -1;
        wxMessageBox(FromLocal(text), "Error", wxOK | wxICON_INFORMATION, this);
        return -1;
    }
    // AttachSession destroys the session itself when it fails, so it is never leaked or kept here.
    return AttachSession(session) ? 0 : -1;
}

// The callback is set before connecting, so options from the first fetch already reach it. Bumping
// m_sessionSerial makes prompt answers and pending passwords of earlier sessions stale;
// AnswerPrompt and StoreAcceptedPassword compare against it.
bool HvcsslvpnFrame::AttachSession(sslvpn_session *session)
{
    sslvpn_session_set_config_callback(session, OnGatewayOptions, nullptr);
    if (sslvpn_session_connect(session) != 0) {
        wxMessageBox("Send connect command error", "Error", wxOK | wxICON_INFORMATION, this);
        sslvpn_session_destroy(session);
        return false;
    }
    m_session = session;
    ++m_sessionSerial;
    m_poll.SessionStarted();
    return true;
}

// Ends keep-alive first, so the poll will not plan a reconnect. The reconnect action uses
// DropSession alone, which leaves keep-alive running.
void HvcsslvpnFrame::StopConnection()
{
    m_poll.EndKeepAlive();
    DropSession();
}

void HvcsslvpnFrame::DropSession()
{
    // m_session is already null before disconnect and destroy run.
    if (sslvpn_session *session = std::exchange(m_session, nullptr)) {
        sslvpn_session_disconnect(session);
        sslvpn_session_destroy(session);
    }
    // A password waits only for a login of its own session; with the session gone it is discarded
    // unsaved.
    m_pendingPassword = PendingPassword{};
    // With the session gone no button state will come to enable Connect.
    if (m_connectButton)
        m_connectButton->Enable();
}

// The status window is opened by a 1 ms one-shot timer, so this handler returns before the
// window's modal loop starts.
void HvcsslvpnFrame::OnConnect(wxCommandEvent &)
{
    m_poll.ConnectStarting();
    if (StartConnection() == 0)
        m_statusWindowTimer.StartOnce(1);
}

void HvcsslvpnFrame::OnShowStatusTimer(wxTimerEvent &)
{
    // A second showing of a window already in its modal loop is an error.
    if (!m_statusDialog->IsShown())
        m_statusDialog->ShowModal();
}

// The engine's text is converted from the local encoding before it is shown.
void HvcsslvpnFrame::SetStatusText(const char *status)
{
    m_statusDialog->SetStatusValue(FromLocal(status));
}

void HvcsslvpnFrame::ShowNotice(wxWindow *parent, const wxString &text)
{
    wxMessageBox(text, "Notice", wxOK | wxICON_INFORMATION, parent);
}

// Each tick fills the status window, then reads the session's status, notice, prompt, button and
// down code in that order. Decisions are only queued, and RunActions carries them out at the end,
// so no step here ends the session while a later read still uses it.
void HvcsslvpnFrame::OnStatusTimer(wxTimerEvent &)
{
    hvc::gui::ActionQueue queue;
    char text[text_size];

    // May queue a connect, from the autostart setting, a non-empty server field and an enabled
    // Connect button.
    m_poll.Autostart(profile_store_get_autostart(m_store) != 0, !m_server->IsEmpty(), m_connectButton->IsEnabled(),
                     queue);

    m_statusDialog->SetConnectionValue(m_connectionChoice->GetStringSelection());
    m_statusDialog->SetServerValue(FromLocal(hvc::gui::FormatServerAddress(m_gatewayHost, m_gatewayPort, m_realm)));
    if (m_session) {
        sslvpn_statistics stats{};
        sslvpn_session_get_statistics(m_session, &stats);
        m_statusDialog->SetReceivedValue(hvc::gui::FormatByteCount(static_cast<long long>(stats.bytes_received)));
        m_statusDialog->SetSentValue(hvc::gui::FormatByteCount(static_cast<long long>(stats.bytes_sent)));
    } else {
        m_statusDialog->SetReceivedValue("---");
        m_statusDialog->SetSentValue("---");
    }
    m_statusDialog->SetDurationValue(hvc::gui::FormatDuration(m_poll.ConnectTime(), time(nullptr)));

    if (m_session) {
        // Only a non-empty status is shown and handed to the poll.
        if (sslvpn_session_get_status(m_session, text, sizeof text) > 0) {
            SetStatusText(text);
            m_poll.Status(text, profile_store_get_keepalive(m_store), time(nullptr), steady_ms());
            // A login status is when a password typed for this session is written to the profile.
            if (hvc::gui::PollLogic::LoggedIn(text))
                StoreAcceptedPassword();
        }

        if (sslvpn_session_get_notice(m_session, text, sizeof text) > 0 && m_poll.ShowNotice())
            ShowNotice(this, FromGateway(text));

        // Each dialog below runs a loop of its own; whatever it returns, the
        // session may have ended meanwhile, so each step asks again.
        // A certificate question may be far longer than the other texts.
        std::vector<char> asked(SSLVPN_MAX_TEXT + 1);
        if (m_session && sslvpn_session_get_prompt(m_session, asked.data(), asked.size()) > 0) {
            const std::string prompt(asked.data());
            const hvc::gui::Prompt kind = hvc::gui::ClassifyPrompt(prompt);
            const std::string rest(kind.rest);
            switch (kind.kind) {
            case hvc::gui::PromptKind::certificate:
                HandleCertificatePrompt(rest.c_str());
                break;
            case hvc::gui::PromptKind::change_password:
                if (!HandlePasswordChangePrompt(rest.c_str()))
                    queue.Push(hvc::gui::PollAction::stop);
                break;
            case hvc::gui::PromptKind::text: {
                // The serial is taken before the modal prompt: if the session was replaced while
                // it was open, AnswerPrompt drops the answer.
                const unsigned serial = m_sessionSerial;
                // A negative result, the prompt not answered, stops the connection.
                if (PromptForInput(prompt.c_str(), text, sizeof text) < 0)
                    queue.Push(hvc::gui::PollAction::stop);
                else
                    AnswerPrompt(serial, text);
                break;
            }
            }
        }

        if (m_session && sslvpn_session_get_button(m_session, text, sizeof text) > 0) {
            // The decision depends on whether the status window is shown.
            const hvc::gui::ButtonDecision button = m_poll.Button(text, m_statusDialog->IsShown());
            m_connectButton->Enable(button.enable_connect);
            if (button.stop)
                queue.Push(hvc::gui::PollAction::stop);
        }

        // The down code is taken on every tick; with keep-alive the poll may queue a reconnect
        // instead of a stop.
        if (m_session)
            m_poll.Down(sslvpn_session_take_down_code(m_session), profile_store_get_keepalive(m_store), steady_ms(),
                        queue);
    }
    // A due reconnect is only acted on while no session exists.
    if (!m_session && m_poll.ReconnectDue(steady_ms()))
        queue.Push(hvc::gui::PollAction::start_again);

    RunActions(queue);
}

// Runs the actions in queue order. A connect while a session exists does nothing, because
// StartConnection refuses then.
void HvcsslvpnFrame::RunActions(const hvc::gui::ActionQueue &queue)
{
    for (size_t i = 0; i < queue.Size(); ++i) {
        switch (queue[i]) {
        case hvc::gui::PollAction::connect:
            if (StartConnection() == 0)
                m_statusWindowTimer.StartOnce(1);
            break;
        case hvc::gui::PollAction::stop:
            // Stop also reloads the profile into the form and enables Connect, after the status
            // window's modal loop has ended.
            EndModalIfShown(m_statusDialog, wxID_OK);
            StopConnection();
            LoadProfileIntoForm();
            m_connectButton->Enable();
            break;
        case hvc::gui::PollAction::reconnect:
            // The next attempt starts when keep-alive's wait is over; the
            // status window stays meanwhile.
            DropSession();
            break;
        // A failed restart tells the poll whether the failure was a retryable lookup, together
        // with the current time.
        case hvc::gui::PollAction::start_again: {
            bool may_retry = false;
            if (StartConnection(&may_retry) != 0)
                m_poll.StartFailed(may_retry, steady_ms());
            break;
        }
        case hvc::gui::PollAction::none:
            break;
        }
    }
}

// Ignores an answer when the session is gone or when a newer session has replaced the one that
// asked.
void HvcsslvpnFrame::AnswerPrompt(unsigned serial, const char *answer)
{
    if (m_session && serial == m_sessionSerial)
        sslvpn_session_answer_prompt(m_session, answer);
}

void HvcsslvpnFrame::StoreAcceptedPassword()
{
    // Only a password of the current session that names a profile is stored; clearing it
    // afterwards keeps later login statuses from writing it again.
    if (m_pendingPassword.serial != m_sessionSerial || m_pendingPassword.profile.empty())
        return;
    profile_set_passwordenc(m_store, m_pendingPassword.profile.c_str(), m_pendingPassword.password.c_str());
    m_pendingPassword = PendingPassword{};
    SaveProfileStore();
}

// Runs on the GUI thread, queued by OnGatewayOptions. It only clears the current profile's saved
// password and turns keep-alive on; it never turns anything off. The store is saved even when
// nothing changed.
void HvcsslvpnFrame::ApplyGatewayOptions(int save_password, int keep_alive, int auto_connect)
{
    hvc::gui::GatewayOptions options;
    options.save_password = save_password;
    options.keep_alive = keep_alive;
    options.auto_connect = auto_connect;
    const hvc::gui::GatewayOptionChanges changes = hvc::gui::DecideGatewayOptionChanges(options);
    if (changes.clear_saved_password) {
        if (const char *current = profile_store_get_current(m_store))
            profile_set_passwordenc(m_store, current, "");
    }
    if (changes.enable_keepalive)
        profile_store_set_keepalive(m_store, 1);
    SaveProfileStore();
}
