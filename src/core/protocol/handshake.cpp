#include "core/protocol/handshake.h"

#include <openssl/evp.h>

#include <vector>

#include "core/protocol/catalogue.h"

namespace vantik {

std::array<std::uint8_t, 16> auth_response(std::string_view password,
                                           std::span<const std::uint8_t, 8> challenge) {
    std::vector<std::uint8_t> input(password.begin(), password.end());
    input.insert(input.end(), challenge.begin(), challenge.end());
    std::array<std::uint8_t, 16> digest{};
    unsigned int size = 0;
    // MD5 is always available in the default provider; should the digest fail, the
    // all-zero response simply earns a "Deny".
    if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
        size != digest.size()) {
        digest.fill(0);
    }
    return digest;
}

bool perform_handshake(Transport& transport, ErrorReport& errors, int timeout_ms) {
    Message answer;
    bool ok = send_simple_message(transport, kClassConn, kKindPrev) &&
              transport_wait_readable(transport, timeout_ms) &&
              receive_message(transport, answer) && answer.class_code == kClassConn &&
              answer.kind_code == kKindMedv;
    if (!ok && !transport_cancelled(transport) && !transport_past_deadline(transport)) {
        errors.show_error("Can't handshake with server", "Error");
    }
    return ok;
}

bool authenticate(Transport& transport, Contact& contact, PasswordPrompt& prompt,
                  std::string* protocol_error) {
    bool use_stored = contact.get().save_password != 0;
    bool answered = false;  // a response went out and waits for "Gran" or "Deny"
    // A dead link shows up in the next receive.
    send_simple_message(transport, kClassAuth, kKindAuRq);
    for (;;) {
        Message message;
        if (!receive_message(transport, message)) {
            return false;
        }
        if (message.class_code != kClassAuth) {
            continue;
        }
        if (message.kind_code == kKindGran) {
            return true;
        }
        if (message.kind_code == kKindDeny) {
            answered = false;
            prompt.password_refused();
            send_simple_message(transport, kClassAuth, kKindAuRq);
            continue;
        }
        if (message.kind_code != kKindChal) {
            continue;
        }
        std::optional<Challenge> challenge = parse_challenge(message.payload);
        if (!challenge) {
            continue;
        }
        if (answered) {
            if (protocol_error) {
                *protocol_error = "A second challenge came before the verdict on the password";
            }
            return false;
        }

        // The digest is taken over the password's bytes in the server's code page.
        const CodePage& code_page = contact.code_page();
        std::optional<std::string> password;
        if (use_stored) {
            use_stored = false;
            // A stored password the code page cannot hold goes to the prompt instead.
            password = code_page.from_utf8(contact.get().password);
        }
        if (!password) {
            ContactFields fields = contact.get();
            std::optional<PasswordAnswer> answer =
                prompt.ask_password(fields.password, kPasswordCapacity, fields.save_password != 0);
            if (!answer) {
                return false;
            }
            const std::string text = code_page.cut(answer->text, kPasswordCapacity);
            password = code_page.from_utf8(text);
            if (!password) {
                return false;  // sending it wrong would only earn a "Deny"
            }
            // The contact holds 63 bytes; update() cuts a longer password to that.
            contact.update([&](ContactFields& stored) {
                stored.save_password = answer->save ? 1 : 0;
                if (answer->save) {
                    stored.password = text;
                }
            });
        }
        AuthResponse response = auth_response(*password, *challenge);
        send_message(transport, OutgoingMessage{kClassAuth, kKindResp, response});
        answered = true;
    }
}

}  // namespace vantik
