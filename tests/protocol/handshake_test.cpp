/*
 * Tests the opening exchange with a server and the password authentication that follows it. A
 * socket pair carries messages between the client code under test and a server script that runs on
 * its own thread. The script reads each client message, checks its class and kind, answers, and at
 * the end waits for the stream to close, so any extra client message fails the test. Prompts and
 * error reports are replaced by recording objects, so a test can check what the user would have
 * been asked or shown and what the contact keeps. Table-driven cases reset the fixture between
 * cases with TearDown and then SetUp.
 */
#include "core/protocol/handshake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/catalogue.h"

namespace vantik {
namespace {

// Writes two lowercase hex digits per byte, high nibble first, so that digests compare as readable
// strings in failure messages.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Every scripted server sends this challenge, and challenge_and_expect works out the expected
// response from it.
const Challenge kChallenge{1, 2, 3, 4, 5, 6, 7, 8};

TEST(AuthResponse, DigestOfPasswordBytesFollowedByChallenge) {
    // Reference digests computed independently of this code.
    const Challenge ascii{'1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_EQ(hex(auth_response("", ascii)), "25d55ad283aa400af464c76d713c07ad");
    EXPECT_EQ(hex(auth_response("abc", kChallenge)), "950887febfc43383ce6c6cb353b6f6f9");
    EXPECT_EQ(hex(auth_response(std::string(100, 'x'), kChallenge)),
              "9e42547ba6dca1b6c5b63d7c0d5f5e06");
}

// A client transport and a scripted server transport on the two ends of a socket pair.
// The server's script runs on a thread of its own; the client side runs on the test's
// thread and closes its end when done, so a script waiting for more sees the end.
class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Both ends are Transports, so the server script goes through the same framing, sequence
        // numbers and checks as the client.
        client_ = transport_adopt(fds[0], ipv4_address(0x7F000001), 0);
        server_ = transport_adopt(fds[1], ipv4_address(0x7F000001), 0);
    }
    // finish closes the client first, so a script blocked in a receive sees the end of the stream
    // before its thread is joined; the server end is closed only after that.
    void TearDown() override {
        finish();
        transport_close(std::move(server_));
    }
    // The script gets the server transport by reference, and the fixture keeps ownership and
    // closes it in TearDown after the join.
    void serve(std::function<void(Transport&)> script) {
        server_thread_ = std::thread([this, script] { script(*server_); });
    }
    // Loops also call this, so it leaves the fixture ready for TearDown: the client is moved out
    // and the thread is joined at most once.
    void finish() {
        transport_close(std::move(client_));
        if (server_thread_.joinable()) {
            server_thread_.join();
        }
    }

    std::unique_ptr<Transport> client_;
    std::unique_ptr<Transport> server_;
    std::thread server_thread_;
};

// Server-side steps.
Message expect(Transport& server, FourCC class_code, FourCC kind_code) {
    // A failed receive still returns the message, and the class and kind checks then report what
    // arrived, if anything.
    Message message;
    EXPECT_TRUE(receive_message(server, message)) << "waiting for " << fourcc_text(kind_code);
    EXPECT_EQ(fourcc_text(message.class_code), fourcc_text(class_code));
    EXPECT_EQ(fourcc_text(message.kind_code), fourcc_text(kind_code));
    return message;
}

// Passes only when the client sends nothing more and closes its end; any further message fails the
// test and is named by its codes.
void expect_end(Transport& server) {
    Message message;
    EXPECT_FALSE(receive_message(server, message))
        << "unexpected " << fourcc_text(message.class_code) << "/"
        << fourcc_text(message.kind_code);
}

void send(Transport& server, FourCC class_code, FourCC kind_code, const Bytes& payload = {}) {
    EXPECT_TRUE(send_message(server, {class_code, kind_code, payload}));
}

// Sends the shared challenge and checks that the reply equals auth_response for this password,
// compared as hex.
void challenge_and_expect(Transport& server, const std::string& password) {
    send(server, kClassAuth, kKindChal, build_challenge(kChallenge));
    Message response = expect(server, kClassAuth, kKindResp);
    AuthResponse expected = auth_response(password, kChallenge);
    EXPECT_EQ(hex(response.payload), hex(expected)) << "password \"" << password << "\"";
}

// --- Handshake -----------------------------------------------------------------------

class RecordedErrors : public ErrorReport {
public:
    // Each report is kept as "title: text", so one expected string checks both parts, and the
    // vector's size checks that exactly one error was shown.
    void show_error(const std::string& text, const std::string& title) override {
        shown.push_back(title + ": " + text);
    }
    std::vector<std::string> shown;
};

using HandshakeTest = LinkFixture;

TEST_F(HandshakeTest, MedvAnswerSucceedsSilently) {
    serve([](Transport& server) {
        expect(server, kClassConn, kKindPrev);
        // The server's receive count shows that it accepted the client's first message with
        // sequence number 0.
        EXPECT_EQ(server.receive_sequence, 1u);  // the hello carried sequence 0
        send(server, kClassConn, kKindMedv, Bytes{'v', '2'});
        expect_end(server);
    });
    RecordedErrors errors;
    EXPECT_TRUE(perform_handshake(*client_, errors));
    EXPECT_TRUE(errors.shown.empty());
}

// Each case makes the handshake fail in a different way. Every one must end with the same single
// error and no further client message, which expect_end checks.
TEST_F(HandshakeTest, EveryFailureShowsOneErrorAndSendsNothingMore) {
    struct Case {
        const char* name;
        std::function<void(Transport&)> script;
    };
    const std::vector<Case> cases = {
        {"wrongAnswer",
         [](Transport& server) {
             expect(server, kClassConn, kKindPrev);
             send(server, kClassConn, kKindPrev);
             expect_end(server);
         }},
        {"wrongClass",
         [](Transport& server) {
             expect(server, kClassConn, kKindPrev);
             send(server, kClassAux, kKindMedv);
             expect_end(server);
         }},
        {"serverCloses",
         [](Transport& server) {
             expect(server, kClassConn, kKindPrev);
             ::shutdown(server.sock, SHUT_RDWR);
         }},
        {"silentServer",
         [](Transport& server) {
             expect(server, kClassConn, kKindPrev);
             expect_end(server);
         }},
        {"badFraming",
         [](Transport& server) {
             expect(server, kClassConn, kKindPrev);
             // The server jumps to sequence 3 while the client expects 0, so the client's receive
             // refuses the answer as badly framed.
             server.send_sequence = 3;
             send(server, kClassConn, kKindMedv);
             expect_end(server);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the socket pair and the client between cases. On the first pass it only closes
        // the pair made for the test, since no thread has started yet.
        TearDown();
        SetUp();
        serve(c.script);
        RecordedErrors errors;
        // The 300 passed here bounds the wait for an answer, so the silent-server case ends
        // instead of blocking.
        EXPECT_FALSE(perform_handshake(*client_, errors, 300));
        EXPECT_EQ(errors.shown, std::vector<std::string>{"Error: Can't handshake with server"});
        finish();
    }
}

TEST_F(HandshakeTest, FailedHelloShowsTheError) {
    // The server end is closed before anything is exchanged, yet the same single error must still
    // be shown.
    transport_close(std::move(server_));
    RecordedErrors errors;
    EXPECT_FALSE(perform_handshake(*client_, errors, 300));
    EXPECT_EQ(errors.shown, std::vector<std::string>{"Error: Can't handshake with server"});
}

// --- Authentication ------------------------------------------------------------------

struct PromptCall {
    std::string initial;
    std::size_t capacity;
    bool save;
};

// Hands out queued answers in order and records each call. A nullopt in the queue acts as a
// cancelled prompt, and running out of answers fails the test.
class ScriptedPrompt : public PasswordPrompt {
public:
    explicit ScriptedPrompt(std::deque<std::optional<PasswordAnswer>> answers = {})
        : answers_(std::move(answers)) {}
    std::optional<PasswordAnswer> ask_password(const std::string& initial, std::size_t capacity,
                                               bool save) override {
        calls.push_back({initial, capacity, save});
        if (answers_.empty()) {
            ADD_FAILURE() << "password prompt shown once too often";
            return std::nullopt;
        }
        std::optional<PasswordAnswer> answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    std::vector<PromptCall> calls;

private:
    std::deque<std::optional<PasswordAnswer>> answers_;
};

// save_password is an int field, so the flag is stored as 1 or 0.
Contact make_contact(const std::string& password, bool save) {
    ContactFields fields;
    fields.name = "cam";
    fields.host = "127.0.0.1";
    fields.password = password;
    fields.save_password = save ? 1 : 0;
    return Contact(fields);
}

using AuthTest = LinkFixture;

// A Grant before any challenge ends authentication at once, without using the password or asking
// for one.
TEST_F(AuthTest, GrantBeforeAnyChallengeSucceeds) {
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        send(server, kClassAuth, kKindGran, Bytes{1, 2});
        expect_end(server);
    });
    Contact contact = make_contact("pw", false);
    ScriptedPrompt prompt;
    EXPECT_TRUE(authenticate(*client_, contact, prompt));
    EXPECT_TRUE(prompt.calls.empty());
}

// With the save flag set, the stored password answers the first challenge without asking. After
// Deny the client sends a new AuRq, and the next challenge opens the prompt with the stored
// password filled in.
TEST_F(AuthTest, StoredPasswordAnswersOnceThenDenyLeadsToThePrompt) {
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        challenge_and_expect(server, "abc");
        send(server, kClassAuth, kKindDeny);
        expect(server, kClassAuth, kKindAuRq);
        challenge_and_expect(server, "xyz");
        send(server, kClassAuth, kKindGran);
        expect_end(server);
    });
    Contact contact = make_contact("abc", true);
    ScriptedPrompt prompt({PasswordAnswer{"xyz", true}});
    EXPECT_TRUE(authenticate(*client_, contact, prompt));
    ASSERT_EQ(prompt.calls.size(), 1u);
    EXPECT_EQ(prompt.calls[0].initial, "abc");
    // The prompt is offered 292 bytes, one more than the 291 bytes that the long-password test
    // sees reach the wire.
    EXPECT_EQ(prompt.calls[0].capacity, 292u);
    EXPECT_TRUE(prompt.calls[0].save);
    // The answer was ticked for saving, so the contact now holds the new password.
    EXPECT_EQ(contact.get().password, "xyz");
}

// Without the save flag the stored password is never sent: both challenges ask, and the empty
// answer is hashed as an empty password.
TEST_F(AuthTest, WithoutSaveFlagEveryChallengeAsks) {
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        challenge_and_expect(server, "first");
        send(server, kClassAuth, kKindDeny);
        expect(server, kClassAuth, kKindAuRq);
        challenge_and_expect(server, "");
        send(server, kClassAuth, kKindGran);
        expect_end(server);
    });
    Contact contact = make_contact("old", false);
    ScriptedPrompt prompt({PasswordAnswer{"first", false}, PasswordAnswer{"", false}});
    EXPECT_TRUE(authenticate(*client_, contact, prompt));
    ASSERT_EQ(prompt.calls.size(), 2u);
    // The first answer was not ticked, so the contact did not change and the second prompt starts
    // from "old" again.
    EXPECT_EQ(prompt.calls[1].initial, "old");
    EXPECT_FALSE(prompt.calls[1].save);
}

// Only an Auth/Chal of exactly eight bytes counts as a challenge. Seven or nine bytes, other
// classes, a Medv and a Resp sent by the server are all passed over without an answer or a prompt.
TEST_F(AuthTest, OddChallengesAndForeignMessagesAreIgnored) {
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        send(server, kClassAuth, kKindChal, Bytes(7, 1));
        send(server, kClassAuth, kKindChal, Bytes(9, 1));
        send(server, kClassAux, kKindMsg, build_text("hello"));
        send(server, kClassConn, kKindMedv);
        send(server, kClassAuth, kKindResp, Bytes(16));
        // Only this challenge is answered, with the stored password used once.
        challenge_and_expect(server, "abc");
        send(server, kClassAuth, kKindGran);
        expect_end(server);
    });
    Contact contact = make_contact("abc", true);
    ScriptedPrompt prompt;
    EXPECT_TRUE(authenticate(*client_, contact, prompt));
    EXPECT_TRUE(prompt.calls.empty());
}

TEST_F(AuthTest, CancelledPromptEndsQuietly) {
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        send(server, kClassAuth, kKindChal, build_challenge(kChallenge));
        expect_end(server);
    });
    Contact contact = make_contact("keep", false);
    ScriptedPrompt prompt({std::nullopt});
    // A cancelled prompt returns false, sends nothing more, and leaves the contact's password and
    // flag as they were.
    EXPECT_FALSE(authenticate(*client_, contact, prompt));
    EXPECT_EQ(contact.get().password, "keep");
    EXPECT_EQ(contact.get().save_password, 0);
}

// A stream that closes while waiting for the challenge ends authentication with false instead of
// waiting.
TEST_F(AuthTest, LostLinkFails) {
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        ::shutdown(server.sock, SHUT_RDWR);
    });
    Contact contact = make_contact("abc", true);
    ScriptedPrompt prompt;
    EXPECT_FALSE(authenticate(*client_, contact, prompt));
}

TEST_F(AuthTest, SaveFlagDecidesWhatTheContactKeeps) {
    struct Case {
        const char* name;
        std::string stored;
        bool stored_save;
        PasswordAnswer answer;
        std::string kept;
        int kept_save;
    };
    const std::string long_password(100, 'x');
    // An unticked answer keeps the old password but clears a flag that was set. A ticked
    // 100-letter answer is stored cut to 63 bytes.
    const std::vector<Case> cases = {
        {"tickStores", "old", false, {"new", true}, "new", 1},
        {"untickedKeepsOld", "old", false, {"new", false}, "old", 0},
        {"untickClearsFlagOnly", "old", true, {"new", false}, "old", 0},
        {"longPasswordCutTo63", "", false, {long_password, true}, std::string(63, 'x'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        serve([&c](Transport& server) {
            expect(server, kClassAuth, kKindAuRq);
            // When the flag is set, the stored password answers first and is denied, so the
            // prompted answer goes to the second challenge.
            if (c.stored_save) {
                challenge_and_expect(server, c.stored);
                send(server, kClassAuth, kKindDeny);
                expect(server, kClassAuth, kKindAuRq);
            }
            // The full text answers, whatever the contact keeps.
            challenge_and_expect(server, c.answer.text);
            send(server, kClassAuth, kKindGran);
            expect_end(server);
        });
        Contact contact = make_contact(c.stored, c.stored_save);
        ScriptedPrompt prompt({c.answer});
        EXPECT_TRUE(authenticate(*client_, contact, prompt));
        finish();
        // Checked after finish, once the server script has seen the whole exchange.
        EXPECT_EQ(contact.get().password, c.kept);
        EXPECT_EQ(contact.get().save_password, c.kept_save);
    }
}

// The response is the digest over the password's bytes in the server's code page: a
// server keeping "pässwörd" in Windows-1252 checks MD5 over p E4 s s w F6 r d and the
// challenge. A password holding a character the code page lacks is never sent.
TEST_F(AuthTest, PasswordsAreHashedOverTheirCodePageBytes) {
    // Each case types a UTF-8 password for a contact whose server uses the given code page. wire
    // holds the bytes that must be hashed, or nullopt when encoding must fail.
    struct Case {
        const char* name;
        const char* code_page;
        std::string typed;
        std::optional<std::string> wire;  // nullopt: refused, nothing is sent
    };
    const std::vector<Case> cases = {
        {"ascii", "WINDOWS-1252", "secret", "secret"},
        {"latin1Letters", "WINDOWS-1252", "p\xC3\xA4ssw\xC3\xB6rd", "p\xE4ssw\xF6rd"},
        {"euroSign", "WINDOWS-1252",
         "\xE2\x82\xAC"
         "5",
         "\x80"
         "5"},
        {"cyrillic", "CP1251", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
         "\xEF\xE0\xF0\xEE\xEB\xFC"},
        {"utf8Server", "UTF-8", "p\xC3\xA4ssw\xC3\xB6rd", "p\xC3\xA4ssw\xC3\xB6rd"},
        {"missingCharacterRefused", "WINDOWS-1252", "has\xC5\x82o", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        serve([&c](Transport& server) {
            expect(server, kClassAuth, kKindAuRq);
            if (c.wire) {
                challenge_and_expect(server, *c.wire);
                send(server, kClassAuth, kKindGran);
            } else {
                send(server, kClassAuth, kKindChal, build_challenge(kChallenge));
            }
            expect_end(server);
        });
        ContactFields fields;
        Contact contact(fields, CodePage::named(c.code_page).value());
        ScriptedPrompt prompt({PasswordAnswer{c.typed, true}});
        // authenticate succeeds only when the typed password could be encoded. When it cannot, the
        // challenge goes unanswered and the server sees the client close.
        EXPECT_EQ(authenticate(*client_, contact, prompt), c.wire.has_value());
        finish();
        // The contact stores the typed UTF-8 text, not the encoded bytes. A refused password is
        // not stored, so the empty default remains.
        EXPECT_EQ(contact.get().password, c.wire ? c.typed : "") << "kept as UTF-8";
    }
    // The Windows-1252 digest, computed independently of this code.
    EXPECT_EQ(hex(auth_response("p\xE4ssw\xF6rd", kChallenge)), "2abe15a59111f0ba9580dcde4798a799");
}

TEST_F(AuthTest, AStoredPasswordTheCodePageLacksGoesToThePrompt) {
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        challenge_and_expect(server, "haslo");
        send(server, kClassAuth, kKindGran);
        expect_end(server);
    });
    // make_contact's code page lacks the letter written as C5 82, so the client does not send this
    // stored password and instead asks at the first challenge, with the stored text as the initial
    // value.
    Contact contact = make_contact("has\xC5\x82o", true);
    ScriptedPrompt prompt({PasswordAnswer{"haslo", true}});
    EXPECT_TRUE(authenticate(*client_, contact, prompt));
    ASSERT_EQ(prompt.calls.size(), 1u) << "the first challenge already asks";
    EXPECT_EQ(prompt.calls[0].initial, "has\xC5\x82o");
    EXPECT_EQ(contact.get().password, "haslo");
}

// Each letter is two bytes in UTF-8 but one byte (E9) once encoded, so the 300 encoded bytes are
// cut to 291 before hashing.
TEST_F(AuthTest, ALongPasswordIsCutToTheBufferInItsCodePage) {
    // 300 two-byte letters: 291 of them fill the 291 bytes of Windows-1252.
    std::string typed;
    for (int i = 0; i < 300; ++i) {
        typed += "\xC3\xA9";
    }
    serve([](Transport& server) {
        expect(server, kClassAuth, kKindAuRq);
        challenge_and_expect(server, std::string(291, '\xE9'));
        send(server, kClassAuth, kKindGran);
        expect_end(server);
    });
    Contact contact = make_contact("", false);
    ScriptedPrompt prompt({PasswordAnswer{typed, false}});
    EXPECT_TRUE(authenticate(*client_, contact, prompt));
}

}  // namespace
}  // namespace vantik
