/*
 * Guards the bridge's web side with one password. gate() runs for each request and returns true
 * when it has already answered it, false when the request may go on. The /login page and its form
 * are served here. The stylesheet and any request with a live session cookie pass. A Basic
 * Authorization header is checked on every request that carries one. Everything else is sent to
 * /login or refused. Wrong passwords are counted per source address by guard_, which decides both
 * the lockout and how long the denial is held back. answer_later() does that holding with a timer
 * instead of a blocked thread.
 */
#include "bridge/web_access.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/ip_address.h"

namespace vantik::bridge {

namespace {

constexpr char kCookie[] = "vantik_session";
// Random bytes per session token; new_token() writes them as 64 lowercase hex characters.
constexpr std::size_t kTokenBytes = 32;

// Every answer built here is marked no-store, so no cache keeps a login page, a denial or a reply
// that sets a cookie.
void set_text(SoupServerMessage* message, guint status, const std::string& text,
              const char* type = "text/plain; charset=utf-8") {
    soup_server_message_set_status(message, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control",
                                 "no-store");
    soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, text.data(), text.size());
}

// Returns a default IpAddress when libsoup has no peer address or it cannot be converted.
IpAddress source_of(SoupServerMessage* message) {
    GSocketAddress* remote = soup_server_message_get_remote_address(message);
    sockaddr_storage native{};
    if (remote == nullptr || !g_socket_address_to_native(remote, &native, sizeof native, nullptr)) {
        return {};
    }
    return from_socket_address(reinterpret_cast<const sockaddr&>(native));
}

std::string new_token() {
    unsigned char bytes[kTokenBytes];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or fail; the loop retries until all 32 are
    // filled.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    // Each byte becomes two digits, high nibble first: 0xA7 gives "a7".
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// The password of an "Authorization: Basic" header, if it has one.
bool basic_password(SoupServerMessage* message, std::string& password) {
    const char* header = soup_message_headers_get_one(
        soup_server_message_get_request_headers(message), "Authorization");
    // The scheme is compared without case. Anything but Basic returns false, and gate() then
    // treats the request as carrying no password.
    if (header == nullptr || g_ascii_strncasecmp(header, "Basic ", 6) != 0) {
        return false;
    }
    gsize size = 0;
    guchar* decoded = g_base64_decode(header + 6, &size);
    const std::string pair(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
    // Only the text after the first colon counts, and the user name is ignored: "x:pw:1" gives
    // "pw:1". With no colon the password is empty but true is still returned, so it is checked and
    // can count as a failure.
    const std::size_t colon = pair.find(':');
    password = colon == std::string::npos ? std::string() : pair.substr(colon + 1);
    return true;
}

bool wants_page(SoupServerMessage* message, const std::string& path) {
    const char* accept =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Accept");
    // Only paths ending in '/' whose Accept names text/html, as a browser's page request does, are
    // redirected to the login page.
    return path.back() == '/' && accept != nullptr && std::strstr(accept, "text/html") != nullptr;
}

bool is_secure(SoupServerMessage* message) {
    const char* proto = soup_message_headers_get_one(
        soup_server_message_get_request_headers(message), "X-Forwarded-Proto");
    // The cookie gets Secure only when a proxy in front reports https.
    return proto != nullptr && g_ascii_strcasecmp(proto, "https") == 0;
}

}  // namespace

// Walks the longer length and ORs every byte difference, so the time depends on the lengths and
// not on where the strings first differ. Differing sizes start at 1, so "ab" and "ab\0" do not
// match.
bool same_secret(const std::string& a, const std::string& b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? a[i] : 0;
        const unsigned char y = i < b.size() ? b[i] : 0;
        difference |= x ^ y;
    }
    return difference == 0;
}

WebAccess::WebAccess(std::string password, std::string login_page, AccessLimits limits)
    : password_(std::move(password)), login_page_(std::move(login_page)), limits_(limits) {}

bool WebAccess::has_session(SoupServerMessage* message) {
    const char* header =
        soup_message_headers_get_list(soup_server_message_get_request_headers(message), "Cookie");
    if (header == nullptr) {
        return false;
    }
    GHashTable* cookies = soup_header_parse_semi_param_list(header);
    const char* token = static_cast<const char*>(g_hash_table_lookup(cookies, kCookie));
    bool found = false;
    if (token != nullptr) {
        const auto session = sessions_.find(token);
        if (session != sessions_.end()) {
            // An expired session is erased when it is presented.
            if (session->second > Clock::now()) {
                found = true;
            } else {
                sessions_.erase(session);
            }
        }
    }
    soup_header_free_param_list(cookies);
    return found;
}

void WebAccess::answer_later(SoupServerMessage* message, int delay_ms) {
    // The message is paused and referenced so it outlives the timer. The callback unpauses it,
    // which sends the response already set, and drops the reference.
    soup_server_message_pause(message);
    g_object_ref(message);
    GSource* timer = g_timeout_source_new(static_cast<guint>(delay_ms));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            auto* held = static_cast<SoupServerMessage*>(data);
            soup_server_message_unpause(held);
            g_object_unref(held);
            return G_SOURCE_REMOVE;
        },
        message, nullptr);
    // The timer runs on the calling thread's default context, the one serving the message.
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
}

void WebAccess::log_in(SoupServerMessage* message) {
    const IpAddress source = source_of(message);
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string form(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    GHashTable* fields = soup_form_decode(form.c_str());
    const char* given = static_cast<const char*>(g_hash_table_lookup(fields, "password"));
    const bool right = given != nullptr && same_secret(given, password_);
    g_hash_table_destroy(fields);
    // On a failure, the login page comes back with a notice before </main>, or at the end if there
    // is none, after the guard's delay.
    if (!right) {
        const int failures = guard_.record_failure(source, monotonic_ms());
        std::string page = login_page_;
        const std::size_t end = page.find("</main>");
        page.insert(end == std::string::npos ? page.size() : end,
                    "<p class=\"failure\">Wrong password.</p>\n");
        set_text(message, SOUP_STATUS_UNAUTHORIZED, page, "text/html; charset=utf-8");
        answer_later(message, guard_.deny_delay_ms(failures));
        return;
    }
    guard_.record_success(source);
    const Clock::time_point now = Clock::now();
    // Expired sessions go first. If the table is still full, the one expiring soonest is dropped:
    // with max 3 and three live sessions, the earliest expiry makes room for the new one.
    std::erase_if(sessions_, [&](const auto& session) { return session.second <= now; });
    if (sessions_.size() >= limits_.max_sessions) {
        sessions_.erase(
            std::min_element(sessions_.begin(), sessions_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    const std::string token = new_token();
    sessions_[token] = now + limits_.session_life;
    // Max-Age equals session_life in seconds, so the browser forgets the cookie when the server
    // entry expires.
    const std::string cookie = std::string(kCookie) + "=" + token +
                               "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                               std::to_string(std::chrono::seconds(limits_.session_life).count()) +
                               (is_secure(message) ? "; Secure" : "");
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_append(headers, "Set-Cookie", cookie.c_str());
    // 303 so the browser follows the POST with a GET of "/".
    soup_message_headers_replace(headers, "Location", "/");
    set_text(message, SOUP_STATUS_SEE_OTHER, "Logged in\n");
}

bool WebAccess::gate(SoupServerMessage* message, const std::string& path) {
    const std::string method = soup_server_message_get_method(message);
    if (path == "/login") {
        const IpAddress source = source_of(message);
        // The lockout is checked before the method, so a locked address gets 429 even for the
        // plain page. wait/1000+1 rounds up: 2500 ms shows "3 s".
        if (const std::uint32_t wait = guard_.locked_out_for(source, monotonic_ms()); wait > 0) {
            set_text(message, 429,
                     "Too many wrong passwords from this address; try again in " +
                         std::to_string(wait / 1000 + 1) + " s\n");
        } else if (method == "POST") {
            log_in(message);
        } else {
            set_text(message, SOUP_STATUS_OK, login_page_, "text/html; charset=utf-8");
        }
        return true;
    }
    // The stylesheet is served to anyone, with or without a session.
    if (path == "/web/bridge.css" || has_session(message)) {
        return false;
    }
    std::string given;
    if (basic_password(message, given)) {
        const IpAddress source = source_of(message);
        // The lockout is checked before the comparison, so a locked address cannot test passwords.
        // A correct Basic password passes this request without creating a session.
        if (const std::uint32_t wait = guard_.locked_out_for(source, monotonic_ms()); wait > 0) {
            set_text(message, 429,
                     "Too many wrong passwords from this address; try again in " +
                         std::to_string(wait / 1000 + 1) + " s\n");
            return true;
        }
        if (same_secret(given, password_)) {
            guard_.record_success(source);
            return false;
        }
        const int failures = guard_.record_failure(source, monotonic_ms());
        soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                     "WWW-Authenticate", "Basic realm=\"vantik-bridge\"");
        set_text(message, SOUP_STATUS_UNAUTHORIZED, "Wrong password\n");
        answer_later(message, guard_.deny_delay_ms(failures));
        return true;
    }
    if (method == "GET" && wants_page(message, path)) {
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Location",
                                     "/login");
        set_text(message, SOUP_STATUS_SEE_OTHER, "Log in first\n");
        return true;
    }
    // Requests that are not page loads get a 401 with a Basic challenge, so clients can retry with
    // the password.
    soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                 "WWW-Authenticate", "Basic realm=\"vantik-bridge\"");
    set_text(message, SOUP_STATUS_UNAUTHORIZED, "This bridge needs its access password\n");
    return true;
}

}  // namespace vantik::bridge
