#pragma once
// The access password of the bridge's HTTP side (--access-password-file). A browser logs
// in once on the login page and gets a session cookie; players and scripts send the
// password with HTTP Basic (any user name). Without either, a page request goes to the
// login page and anything else is answered 401. Wrong passwords count against the source
// address with the camera server's own login limits: each makes the address wait longer
// for its answer, and ten lock it out for ten minutes.
//
// Everything runs on the HTTP server's thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bridge/camera.h"
#include "core/access/login_guard.h"

typedef struct _SoupServerMessage SoupServerMessage;

namespace vantik::bridge {

struct AccessLimits {
    std::chrono::hours session_life{12};
    std::size_t max_sessions = 1024;  // the oldest goes when full
};

class WebAccess {
public:
    // `login_page`: the HTML of the login form (posts "password" to /login).
    WebAccess(std::string password, std::string login_page, AccessLimits limits = {});
    WebAccess(const WebAccess&) = delete;
    WebAccess& operator=(const WebAccess&) = delete;

    // True when it has answered the request itself (the login page, a login, a refusal);
    // false lets an admitted request through. For HttpServer's gate.
    bool gate(SoupServerMessage* message, const std::string& path);

private:
    bool has_session(SoupServerMessage* message);
    void log_in(SoupServerMessage* message);
    // Answers after the address's deny delay.
    void answer_later(SoupServerMessage* message, int delay_ms);

    const std::string password_;
    const std::string login_page_;
    const AccessLimits limits_;
    LoginGuardLimits guard_limits_;
    LoginGuard guard_{guard_limits_};
    std::map<std::string, Clock::time_point> sessions_;  // token -> end of life
};

// Whether two texts are equal, in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace vantik::bridge
