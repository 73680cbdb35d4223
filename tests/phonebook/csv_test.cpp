/*
 * Checks the CSV layer that stores a contact as one line of eleven fields. csv_read_record splits
 * a line on any of ';', ',', ':' or tab, honours double quotes, strips the line end and reports a
 * comment line as a record with no fields. csv_write_record joins fields with ';', quotes those
 * that need it and refuses lines the reader's buffer could not hold. Quoting and unquoting are
 * also tested on their own, and round trips check that whatever is written reads back unchanged.
 */
#include "core/phonebook/csv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>

namespace vantik {
namespace {

using Fields = std::vector<std::string>;

// A CSV stream over an in-memory file.
class MemoryCsv {
public:
    // tmpfile gives a real FILE, which fclose removes when the object dies. The text is written
    // and then rewound, so reading starts at its beginning.
    explicit MemoryCsv(const std::string& text = "") : file_(std::tmpfile(), &std::fclose) {
        std::fwrite(text.data(), 1, text.size(), file_.get());
        std::rewind(file_.get());
    }
    // Every stream shares the one FILE and its position, which is why text() and records() rewind
    // before reading.
    CsvStream stream(CsvMode mode) {
        CsvStream stream;
        stream.mode = mode;
        stream.file = file_.get();
        return stream;
    }
    // Pending writes are flushed first, and the file is rewound again afterwards so that a later
    // stream also starts at the beginning.
    std::string text() {
        std::fflush(file_.get());
        std::rewind(file_.get());
        std::string text;
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_.get())) > 0) {
            text.append(buffer, n);
        }
        std::rewind(file_.get());
        return text;
    }
    // Every record of the file, from its start.
    std::vector<Fields> records() {
        std::fflush(file_.get());
        std::rewind(file_.get());
        CsvStream reader = stream(CsvMode::read);
        std::vector<Fields> records;
        Fields fields;
        // Reading stops at the first failure, which is taken as the end of the file.
        while (csv_read_record(reader, fields)) {
            records.push_back(fields);
        }
        return records;
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// Only name, host and password vary, and the other eight columns are short fixed values.
Fields eleven(const std::string& name, const std::string& host, const std::string& password) {
    return {name, host, "57011", password, "no", "0", "50", "0", "0", "0", "0"};
}

TEST(CsvField, Quoting) {
    const CsvStream stream;
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"", ""},
        {"Office", "Office"},
        {"  blanks are no reason ", "  blanks are no reason "},
        {"Lab; north", "\"Lab; north\""},
        {"10.0.0.1:80", "\"10.0.0.1:80\""},
        {"a,b", "\"a,b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\""},
        {"\"\"\"", "\"\"\"\"\"\""},
        {"\"x", "\"\"\"x\""},
        {"#not quoted by itself", "#not quoted by itself"},
    };
    // Fields holding a separator or a quote are wrapped in quotes, with inner quotes doubled. A
    // field made only of quotes is just doubled, which the reader still reads back. Blanks or a
    // leading '#' cause no quoting at this level.
    for (const auto& c : cases) {
        EXPECT_EQ(csv_quote_field(stream, c.text), c.written) << c.text;
    }
}

TEST(CsvField, Unquoting) {
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"plain", "plain"}, {"\"ab\"cd", "abcd"}, {"a\"\"b", "a\"b"}, {"\"a\"\"b\"", "a\"b"},
        {"a\"b", "ab"},     {"\"\"", "\""},       {"\"", ""},         {"", ""},
        {" x ", " x "},
    };
    for (const auto& c : cases) {
        // A quote toggles quoting and is dropped, two quotes in a row yield one quote, and blanks
        // are kept.
        EXPECT_EQ(csv_unquote_field(c.text), c.value) << c.text;
    }
}

TEST(CsvRecord, LinesSplitIntoFields) {
    const struct {
        const char* what;
        std::string line;
        Fields fields;
    } cases[] = {
        {"a contact",
         "Office;192.168.0.10;57011;;no;0;50;0;0;0;0\n",
         {"Office", "192.168.0.10", "57011", "", "no", "0", "50", "0", "0", "0", "0"}},
        {"any separator", "a,b:c\td;e\n", {"a", "b", "c", "d", "e"}},
        {"CRLF", "x;y  \r\n", {"x", "y  "}},
        {"carriage return inside a line stays in its field", "Na\rme;x\r\n", {"Na\rme", "x"}},
        {"carriage return ending a piece without line feed", "x;y\r", {"x", "y"}},
        {"no line end at the end of the file", "x;y", {"x", "y"}},
        {"leading blanks belong to the field", "  name;x\n", {"  name", "x"}},
        {"trailing separator gives an empty field", "a;b;\n", {"a", "b", ""}},
        {"empty line is one empty field", "\n", {""}},
        {"quoted separator", "\"Lab; north\";h\n", {"Lab; north", "h"}},
        {"doubled quote in a quoted field", "\"a\"\"b;c\";d\n", {"a\"b;c", "d"}},
        {"doubled quote in a plain field", "a\"\"b;c\n", {"a\"b", "c"}},
        {"lone quote inside a plain field is dropped, splits nothing", "a\"b;c\n", {"ab", "c"}},
        {"quote, ab, quote, cd", "\"ab\"cd;x\n", {"abcd", "x"}},
        {"field starting with two quotes starts outside quotes", "\"\"x;y\n", {"\"x", "y"}},
        {"twelve fields keep eleven",
         "1;2;3;4;5;6;7;8;9;10;11;12\n",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
        {"comment", "   # a;b;c\n", {}},
        {"comment after a tab", "\t#x\n", {}},
    };
    for (const auto& c : cases) {
        // Each line must give exactly one record, even when it has no line end, ends in a lone
        // carriage return or is a comment.
        MemoryCsv file(c.line);
        const auto records = file.records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0], c.fields) << c.what;
    }
}

TEST(CsvRecord, CommentLineDoesNotStopReading) {
    MemoryCsv file("# heading;x\nA;b\n\nC;d\n");
    // A comment line reads as an empty field list, unlike an empty line, which reads as one empty
    // field.
    const std::vector<Fields> expected = {{}, {"A", "b"}, {""}, {"C", "d"}};
    EXPECT_EQ(file.records(), expected);
}

TEST(CsvRecord, OverlongLineIsReadInPieces) {
    // The reader's buffer includes a terminator, so the first record takes kCsvLineBufferSize - 1
    // characters and the rest of the line reads as a second record.
    const std::size_t length = kCsvLineBufferSize + 88;
    const std::string line = std::string(length, 'x') + ";y\n";
    MemoryCsv file(line);
    const auto records = file.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], Fields{std::string(kCsvLineBufferSize - 1, 'x')});
    EXPECT_EQ(records[1], (Fields{std::string(length - (kCsvLineBufferSize - 1), 'x'), "y"}));
}

TEST(CsvRecord, WrongModeIsRefused) {
    MemoryCsv file("a;b\n");
    CsvStream writer = file.stream(CsvMode::write);
    Fields fields{"left over"};
    // Reading through a write-mode stream fails and empties the output.
    EXPECT_FALSE(csv_read_record(writer, fields));
    EXPECT_TRUE(fields.empty());
    CsvStream reader = file.stream(CsvMode::read);
    // Writing through a read-mode stream fails as well.
    EXPECT_FALSE(csv_write_record(reader, eleven("a", "b", "c")));
}

TEST(CsvRecord, WrittenLineFormat) {
    const struct {
        const char* what;
        Fields fields;
        const char* line;
    } cases[] = {
        {"plain", eleven("Office", "192.168.0.10", ""),
         "Office;192.168.0.10;57011;;no;0;50;0;0;0;0\n"},
        {"empty name", eleven("", "h", "p"), ";h;57011;p;no;0;50;0;0;0;0\n"},
        {"host with port", eleven("n", "10.0.0.1:80", ""),
         "n;\"10.0.0.1:80\";57011;;no;0;50;0;0;0;0\n"},
        {"name that would read as a comment", eleven("#1 cam", "h", ""),
         "\"#1 cam\";h;57011;;no;0;50;0;0;0;0\n"},
        {"the same after blanks", eleven("  #1", "h", ""), "\"  #1\";h;57011;;no;0;50;0;0;0;0\n"},
        {"# later in a line is fine", eleven("n", "#h", "#p"), "n;#h;57011;#p;no;0;50;0;0;0;0\n"},
    };
    // A leading '#', even after blanks, is quoted so the line is not read as a comment, while a
    // '#' later in the line needs nothing.
    for (const auto& c : cases) {
        MemoryCsv file;
        CsvStream writer = file.stream(CsvMode::write);
        ASSERT_TRUE(csv_write_record(writer, c.fields)) << c.what;
        EXPECT_EQ(file.text(), c.line) << c.what;
    }
}

// Writes `fields` and reads them back.
Fields round_trip(const Fields& fields) {
    MemoryCsv file;
    CsvStream writer = file.stream(CsvMode::write);
    EXPECT_TRUE(csv_write_record(writer, fields));
    const auto records = file.records();
    // On a wrong record count it returns "<n>", so the failure shows how many records were read.
    return records.size() == 1 ? records[0] : Fields{"<" + std::to_string(records.size()) + ">"};
}

TEST(CsvRecord, WhatIsWrittenReadsBack) {
    // These 63-byte texts match the length the widest case below describes.
    const std::string quotes(63, '"');
    // Repeats every special character in turn until the text reaches 63 bytes.
    const std::string mixed = [] {
        std::string text;
        while (text.size() < 63) {
            text += "\";:,\t";
        }
        return text.substr(0, 63);
    }();
    // A leading quote plus 62 four-byte characters gives 249 bytes.
    std::string widest = "\"";
    for (int i = 0; i < 62; ++i) {
        widest += "\xF0\x9F\x99\x82";
    }
    const Fields cases[] = {
        eleven("Office", "192.168.0.10", ""),
        eleven("", "", ""),
        eleven("  two blanks", "trailing  ", " "),
        eleven("\"", "\"\"", "\"x"),
        eleven("\";", "x\"", "\";\""),
        eleven("#hash", " \t#tab", "#"),
        eleven("caf\xC3\xA9 \xE2\x82\xAC", "h\xC3\xB6st", "p\xC3\xA4ss"),
        eleven(quotes, quotes, quotes),
        eleven(mixed, mixed, mixed),
        {quotes, mixed, "-2147483648", quotes, "yes", "-2147483648", "-2147483648", "-2147483648",
         "-2147483648", "-2147483648", "-2147483648"},
        // The longest contact texts in UTF-8: 63 code page bytes, each a four-byte
        // character the code page lacks (counted as its "?"), one of them a double quote.
        {widest, widest, "-2147483648", widest, "yes", "-2147483648", "-2147483648", "-2147483648",
         "-2147483648", "-2147483648", "-2147483648"},
    };
    for (const Fields& fields : cases) {
        EXPECT_EQ(round_trip(fields), fields) << fields[0];
    }
}

TEST(CsvRecord, RandomFieldsReadBack) {
    // Fields drawn from the characters that matter to the format, of every length up to 63.
    const std::string alphabet = "\";:,\t #ab\xC3\xA9";
    // The fixed seed makes every run draw the same 2000 records.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        Fields fields;
        for (int f = 0; f < 11; ++f) {
            std::string text;
            // Field lengths run from 0 to 63.
            const std::size_t length = random() % 64;
            for (std::size_t i = 0; i < length; ++i) {
                text += alphabet[random() % alphabet.size()];
            }
            fields.push_back(text);
        }
        // Short number columns, as a contact writes them, keep the line within the buffer.
        fields[2] = fields[2].substr(0, 11);
        for (std::size_t f = 4; f < 11; ++f) {
            fields[f] = fields[f].substr(0, 11);
        }
        ASSERT_EQ(round_trip(fields), fields) << "round " << round;
    }
}

TEST(CsvRecord, LineTooLongForTheReaderIsNotWritten) {
    MemoryCsv file;
    CsvStream writer = file.stream(CsvMode::write);
    // A field as long as the whole buffer cannot fit together with its line end, so nothing is
    // written.
    EXPECT_FALSE(csv_write_record(writer, Fields{std::string(kCsvLineBufferSize, 'x')}));
    // The longest line that still fits with a CRLF end: the buffer less the terminator, the
    // carriage return and the line feed.
    EXPECT_TRUE(csv_write_record(writer, Fields{std::string(kCsvLineBufferSize - 3, 'x')}));
    // The refused record left no bytes behind, and the accepted one ends in a plain line feed.
    EXPECT_EQ(file.text(), std::string(kCsvLineBufferSize - 3, 'x') + "\n");
}

}  // namespace
}  // namespace vantik
