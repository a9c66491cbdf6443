/*
 * Runs the aStream byte-stream layer over a scripted in-memory transport and checks reads, writes,
 * pushed-back bytes, C strings and delimited records. Script answers each get with the next queued
 * step and logs every put and write, so a test decides exactly what the stream receives and can
 * inspect what it sent. StreamTest builds one stream over a fresh Script for each test and
 * destroys it afterwards. The tests show that NotReady keeps bytes already read for the next call,
 * while other failures drop them. File-backed streams are checked last, in a temporary directory.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/common/aStream.h"
#include "tests/support/temp_dir.h"

namespace {

// A transport driven by a script: each get takes the next step, a byte or a
// result code. An empty script answers aErrNotReady.
struct Script {
    // One scripted answer: get returns err and stores byte into the caller's byte, even when err
    // is not aErrNone.
    struct Step {
        aErr err;
        uint8_t byte;
    };
    std::deque<Step> steps;
    // Counts every get call, including ones on an empty script, so a test can prove the transport
    // was never read.
    int gets = 0;
    std::vector<std::string> calls; // "put:x" / "write:xy"
    // Returned by every put; a test sets it to make a put-only stream fail.
    aErr putResult = aErrNone;
    // Counts del calls, so a test can check that destroy calls the transport's delete exactly
    // once.
    int deletes = 0;

    // Queues each character as a successful step, in order; embedded NUL bytes are kept because
    // the string's full length is used.
    void bytes(const std::string& s) {
        for (char c : s) steps.push_back({aErrNone, static_cast<uint8_t>(c)});
    }
    // Queues a failing step whose byte is 0.
    void result(aErr e) { steps.push_back({e, 0}); }

    static aErr get(uint8_t* b, void* ref) {
        auto* s = static_cast<Script*>(ref);
        ++s->gets;
        // An empty script answers NotReady, like a transport that has no data yet.
        if (s->steps.empty()) return aErrNotReady;
        Step st = s->steps.front();
        s->steps.pop_front();
        *b = st.byte;
        return st.err;
    }
    static aErr put(const uint8_t* b, void* ref) {
        auto* s = static_cast<Script*>(ref);
        s->calls.push_back("put:" + std::string(1, static_cast<char>(*b)));
        return s->putResult;
    }
    // Logs the whole block as a single call, so a test can tell one write from several puts.
    static aErr write(const uint8_t* d, size_t n, void* ref) {
        static_cast<Script*>(ref)->calls.push_back("write:" + std::string(reinterpret_cast<const char*>(d), n));
        return aErrNone;
    }
    static aErr del(void* ref) {
        ++static_cast<Script*>(ref)->deletes;
        return aErrIO; // so the test sees that destroy returns it
    }
};

struct StreamTest : ::testing::Test {
    Script t;
    // t is declared before s, so it exists before the stream that points at it; the destructor
    // body destroys s before t is destroyed.
    aStream* s = aStream_Create(Script::get, Script::put, Script::write, nullptr, &t);
    ~StreamTest() override { aStream_Destroy(&s); }

    // Checks the result code and returns out up to the length the call reported, so a NotReady
    // result shows up as "".
    std::string readRecord(aErr expected, size_t maximum, const std::string& delimiter) {
        uint8_t out[64];
        size_t len = 99;
        EXPECT_EQ(expected, aStream_ReadRecord(s, out, &len, maximum,
                                               reinterpret_cast<const uint8_t*>(delimiter.data()), delimiter.size()));
        return std::string(reinterpret_cast<char*>(out), len);
    }
};

// A read of n bytes succeeds only once all n have arrived: with "ab" queued, a 4-byte read gives
// NotReady, and once "cd" is added the next read yields "abcd", so "ab" was held.
TEST_F(StreamTest, ReadDeliversAllOrNothing) {
    uint8_t buf[4] = {};
    t.bytes("ab");
    EXPECT_EQ(aErrNotReady, aStream_Read(s, buf, 4));
    t.bytes("cd");
    ASSERT_EQ(aErrNone, aStream_Read(s, buf, 4));
    EXPECT_EQ("abcd", std::string(reinterpret_cast<char*>(buf), 4));

    // A zero-length read returns aErrNone without calling get.
    int before = t.gets;
    EXPECT_EQ(aErrNone, aStream_Read(s, buf, 0));
    EXPECT_EQ(before, t.gets);

    // End of data hands over what came before it.
    memset(buf, 0, sizeof buf);
    t.bytes("xy");
    t.result(aErrEOF);
    EXPECT_EQ(aErrEOF, aStream_Read(s, buf, 4));
    EXPECT_EQ('x', buf[0]);
    EXPECT_EQ('y', buf[1]);

    // Any other failure loses the bytes.
    t.bytes("pq");
    t.result(aErrIO);
    t.bytes("r");
    // aErrIO after "pq" fails the read, and the next 1-byte read gets 'r', so 'p' and 'q' were
    // dropped.
    EXPECT_EQ(aErrIO, aStream_Read(s, buf, 4));
    ASSERT_EQ(aErrNone, aStream_Read(s, buf, 1));
    EXPECT_EQ('r', buf[0]);
}

TEST_F(StreamTest, PushBackRingGrowsAndKeepsOrder) {
    std::vector<uint8_t> sent;
    // i * 7 wraps modulo 256, so the 600 values vary; for example i = 40 gives 280, stored as 24.
    for (int i = 0; i < 600; ++i) {
        sent.push_back(static_cast<uint8_t>(i * 7));
        ASSERT_EQ(aErrNone, aStreamBufferChar(s, sent.back()));
    }
    EXPECT_EQ(aErrNone, aStream_WaitReadable(s, 1000)); // answers at once
    std::vector<uint8_t> got(600);
    ASSERT_EQ(aErrNone, aStream_Read(s, got.data(), got.size()));
    EXPECT_EQ(sent, got);
    // No get call means the read was served entirely from the pushed-back bytes, in the order they
    // were pushed.
    EXPECT_EQ(0, t.gets);
    EXPECT_EQ(aErrParam, aStreamBufferChar(nullptr, 1));
}

TEST_F(StreamTest, WriteChoosesBetweenPutAndWrite) {
    const uint8_t two[] = {'a', 'b'};
    EXPECT_EQ(aErrNone, aStream_Write(s, two, 1));
    EXPECT_EQ(aErrNone, aStream_Write(s, two, 2));
    EXPECT_EQ(aErrNone, aStream_Write(s, two, 0));
    // A single byte goes through put, two bytes through one write call, and zero bytes call
    // neither.
    EXPECT_EQ((std::vector<std::string>{"put:a", "write:ab"}), t.calls);
    EXPECT_EQ(aErrParam, aStream_Write(s, nullptr, 1));

    // The three streams below share this Script, so calls accumulates across them.
    Script only;
    aStream* putOnly = aStream_Create(nullptr, Script::put, nullptr, nullptr, &only);
    only.putResult = aErrIO;
    EXPECT_EQ(aErrIO, aStream_Write(putOnly, two, 2));
    EXPECT_EQ(1u, only.calls.size()); // stopped at the first failure
    aStream* writeOnly = aStream_Create(nullptr, nullptr, Script::write, nullptr, &only);
    // With no put callback, a one-byte write falls back to write.
    EXPECT_EQ(aErrNone, aStream_Write(writeOnly, two, 1));
    EXPECT_EQ("write:a", only.calls.back());
    aStream* readOnly = aStream_Create(Script::get, nullptr, nullptr, nullptr, &only);
    // A stream without the callbacks an operation needs answers aErrMode.
    EXPECT_EQ(aErrMode, aStream_Write(readOnly, two, 1));
    uint8_t b;
    EXPECT_EQ(aErrMode, aStream_Read(writeOnly, &b, 1));
    aStream_Destroy(&putOnly);
    aStream_Destroy(&writeOnly);
    aStream_Destroy(&readOnly);
}

TEST_F(StreamTest, CStrings) {
    char out[10];
    t.bytes(std::string("abc\0de\0", 7));
    ASSERT_EQ(aErrNone, aStream_ReadCString(s, out, sizeof out));
    EXPECT_STREQ("abc", out);
    // The NUL ends each string and is consumed, so the second read starts at "de".
    ASSERT_EQ(aErrNone, aStream_ReadCString(s, out, sizeof out));
    EXPECT_STREQ("de", out);

    // A full buffer ends the string; the rest stays in the stream.
    t.bytes(std::string("abcdef\0", 7));
    // A size of 3 holds two characters plus the terminator; "cdef" and its NUL stay queued for the
    // next read.
    ASSERT_EQ(aErrNone, aStream_ReadCString(s, out, 3));
    EXPECT_STREQ("ab", out);
    ASSERT_EQ(aErrNone, aStream_ReadCString(s, out, sizeof out));
    EXPECT_STREQ("cdef", out);

    EXPECT_EQ(aErrNone, aStream_WriteCString(s, "hi"));
    EXPECT_EQ(aErrNone, aStream_WriteCStringRecord(s, "GO", "\r\n"));
    // WriteCString also sends the terminator; the record form sends the text, then the delimiter
    // followed by a NUL, as two writes.
    EXPECT_EQ((std::vector<std::string>{std::string("write:hi\0", 9), "write:GO", std::string("write:\r\n\0", 9)}),
              t.calls);
}

TEST_F(StreamTest, RecordsEndAtDelimiterEndOrMaximum) {
    t.bytes("xy");
    t.result(aErrEOF);
    // EOF after "xy" ends the record with aErrNone; a further EOF with nothing read returns
    // aErrEOF and length 0.
    EXPECT_EQ("xy", readRecord(aErrNone, 32, "\n"));
    t.result(aErrEOF);
    EXPECT_EQ("", readRecord(aErrEOF, 32, "\n"));
    t.result(aErrIO);
    readRecord(aErrIO, 32, "\n");

    // A partial delimiter broken by another byte is record content.
    t.bytes("a\rb\r\nnext\r\n");
    EXPECT_EQ("a\rb", readRecord(aErrNone, 32, "\r\n"));
    EXPECT_EQ("next", readRecord(aErrNone, 32, "\r\n"));
    t.bytes("OK\r\r\n");
    // In "\r\r\n" the first '\r' is content, because the second '\r' starts the delimiter match
    // again.
    EXPECT_EQ("OK\r", readRecord(aErrNone, 32, "\r\n"));
    t.bytes("abcdef\n");
    // A maximum of 4 cuts "abcdef" to "abcd"; the remaining "ef\n" forms the next record.
    EXPECT_EQ("abcd", readRecord(aErrNone, 4, "\n"));
    EXPECT_EQ("ef", readRecord(aErrNone, 4, "\n"));
}

TEST_F(StreamTest, RecordNotReadyKeepsEveryByteForLater) {
    // The line arrives in pieces, one of them ending inside the delimiter.
    t.bytes("Synchro");
    // NotReady reports length 0 but keeps "Synchro" for the next call.
    EXPECT_EQ("", readRecord(aErrNotReady, 32, "\r\n"));
    t.bytes("nized\r");
    EXPECT_EQ("", readRecord(aErrNotReady, 32, "\r\n"));
    t.bytes("\nOK\r\n");
    char out[32];
    ASSERT_EQ(aErrNone, aStream_ReadCStringRecord(s, out, sizeof out, "\r\n"));
    EXPECT_STREQ("Synchronized", out);
    ASSERT_EQ(aErrNone, aStream_ReadCStringRecord(s, out, sizeof out, "\r\n"));
    EXPECT_STREQ("OK", out);
}

TEST(Stream, DestroyAndValidity) {
    Script t;
    aStream* s = aStream_Create(Script::get, nullptr, nullptr, Script::del, &t);
    // Destroy also sets the pointer to null; a second destroy returns aErrParam and does not call
    // del again.
    EXPECT_EQ(aErrIO, aStream_Destroy(&s)); // the transport's delete result
    EXPECT_EQ(1, t.deletes);
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(aErrParam, aStream_Destroy(&s));
    EXPECT_EQ(1, t.deletes);
    EXPECT_EQ(aErrParam, aStream_Destroy(nullptr));
    uint8_t b;
    EXPECT_EQ(aErrParam, aStream_Read(nullptr, &b, 1));
    EXPECT_EQ(aErrParam, aStream_WaitReadable(nullptr, 0));
}

TEST(StreamFile, CopiesAFileAndRefusesMissingOnes) {
    TempDir dir("stream_file");
    ASSERT_TRUE(dir.ok());
    const std::string in = dir / "in", out = dir / "out";
    FILE* f = fopen(in.c_str(), "wb");
    const std::string content("binary\0data\xff", 12);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);

    // src starts non-null, so the test can see that a failed create resets it to null.
    aStream* src = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aErrResource, aStream_CreateFileInput((dir / "missing").c_str(), &src));
    EXPECT_EQ(nullptr, src);
    EXPECT_EQ(aErrResource, aStream_CreateFileInput(nullptr, &src));
    EXPECT_EQ(aErrResource, aStream_CreateFileOutput((dir / "no/such/dir").c_str(), &src));

    aStream* dst = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateFileInput(in.c_str(), &src));
    ASSERT_EQ(aErrNone, aStream_CreateFileOutput(out.c_str(), &dst));
    // Copying reads the file itself, not bytes pushed back in front of it.
    aStreamBufferChar(src, 'Z');
    EXPECT_EQ(aErrNone, aStream_Flush(src, dst));
    // dst is an output stream, so it cannot act as the source of a flush.
    EXPECT_EQ(aErrMode, aStream_Flush(dst, src));
    EXPECT_EQ(aErrNone, aStream_Destroy(&src));
    EXPECT_EQ(aErrNone, aStream_Destroy(&dst));

    std::string copied;
    f = fopen(out.c_str(), "rb");
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    copied.assign(buf, n);
    // The content includes a NUL and a 0xff byte, so a match shows the copy is byte-exact.
    EXPECT_EQ(content, copied);
}

} // namespace
