#include "service/http_answer.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace svc {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Finds the end of a chunked body in the bytes as they arrive.
class ChunkedEnd {
  public:
    // How many of the n bytes belong to the body: all of them, or those up to its end.
    std::size_t Feed(const char* data, std::size_t n) {
        std::size_t i = 0;
        while (i < n && m_state != State::Done && m_state != State::Broken) {
            if (m_state == State::Data) {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, n - i));
                m_left -= take;
                i += take;
                if (m_left == 0) m_state = State::DataEnd;
                continue;
            }
            Step(data[i++]);
        }
        return m_state == State::Broken ? n : i;
    }
    bool Done() const { return m_state == State::Done; }
    bool Broken() const { return m_state == State::Broken; }

  private:
    enum class State { Size, Extension, Data, DataEnd, Trailer, Done, Broken };

    void Step(char c) {
        switch (m_state) {
            case State::Size:
                if (int digit = HexDigit(c); digit >= 0) {
                    if (m_left > (UINT64_MAX >> 8)) {
                        m_state = State::Broken;
                        return;
                    }
                    m_left = m_left * 16 + static_cast<std::uint64_t>(digit);
                    m_digits = true;
                } else if (c == ';' || c == ' ' || c == '\t' || c == '\r') {
                    m_state = m_digits ? State::Extension : State::Broken;
                } else if (c == '\n') {
                    SizeLineEnded();
                } else {
                    m_state = State::Broken;
                }
                return;
            case State::Extension:
                if (c == '\n') SizeLineEnded();
                return;
            case State::DataEnd:
                if (c == '\n') {
                    m_state = State::Size;
                    m_left = 0;
                    m_digits = false;
                } else if (c != '\r') {
                    m_state = State::Broken;
                }
                return;
            case State::Trailer:
                if (c == '\n') {
                    if (m_lineChars == 0) m_state = State::Done;
                    m_lineChars = 0;
                } else if (c != '\r') {
                    ++m_lineChars;
                }
                return;
            default:
                return;
        }
    }

    void SizeLineEnded() {
        if (!m_digits) {
            m_state = State::Broken;
        } else if (m_left == 0) {
            m_state = State::Trailer;
            m_lineChars = 0;
        } else {
            m_state = State::Data;
        }
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = Lower(c);
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    State m_state = State::Size;
    std::uint64_t m_left = 0;
    bool m_digits = false;
    int m_lineChars = 0;
};

// The bytes received and not yet taken, refilled block by block from the socket.
class Input {
  public:
    Input(const Socket& socket, Deadline deadline, Answer& answer)
        : m_socket(socket), m_deadline(deadline), m_answer(answer), m_block(new char[kBlock]) {}

    // Receives at most most bytes once everything has been taken. false when nothing more
    // comes (closed, broken, or the deadline passed: answer.end tells).
    bool Fill(std::size_t most) {
        if (m_at < m_end) return true;
        std::size_t got = 0;
        RecvStatus status = Receive(m_socket, m_block.get(), std::min(most, kBlock), got, m_deadline);
        if (status == RecvStatus::TimedOut) m_answer.end = AnswerEnd::TimedOut;
        if (status != RecvStatus::Data) return false;
        m_answer.nothing = false;
        m_at = 0;
        m_end = got;
        return true;
    }
    const char* Data() const { return m_block.get() + m_at; }
    std::size_t Size() const { return m_end - m_at; }
    void Take(std::size_t count) { m_at += count; }

  private:
    static constexpr std::size_t kBlock = 16384;
    const Socket& m_socket;
    Deadline m_deadline;
    Answer& m_answer;
    std::unique_ptr<char[]> m_block;
    std::size_t m_at = 0;
    std::size_t m_end = 0;
};

// The header up to the empty line (a line with nothing but CR); false when it did not end:
// closed inside it (kept as far as it came), timed out, or past the limit. headerBytes
// counts every header byte of the answer, interim ones too.
bool ReadHeader(Input& input, Answer& answer, std::size_t& headerBytes) {
    int lineChars = 0;
    for (;;) {
        if (!input.Fill(SIZE_MAX)) return false;
        const char* data = input.Data();
        const std::size_t size = input.Size();
        for (std::size_t i = 0; i < size;) {
            const char c = data[i++];
            if (c == '\n') {
                if (lineChars == 0) {
                    answer.header.append(data, i);
                    input.Take(i);
                    headerBytes += i;
                    return true;
                }
                lineChars = 0;
            } else if (c != '\r') {
                ++lineChars;
            }
            if (headerBytes + i >= kHeaderLimit) {
                answer.header.append(data, i);
                answer.end = AnswerEnd::HeaderTooLong;
                return false;
            }
        }
        answer.header.append(data, size);
        input.Take(size);
        headerBytes += size;
    }
}

void Keep(Answer& answer, const char* data, std::size_t count) {
    const std::size_t room = kBodyKeep - std::min(kBodyKeep, answer.body.size());
    answer.body.append(data, std::min(room, count));
}

}  // namespace

int StatusCode(std::string_view header) {
    const std::size_t lineEnd = header.find('\n');
    if (lineEnd == std::string_view::npos || header.substr(0, 5) != "HTTP/") return -1;
    std::string_view line = header.substr(0, lineEnd);
    std::size_t i = 5;
    auto digits = [&line, &i] {
        std::size_t start = i;
        while (i < line.size() && IsDigit(line[i])) ++i;
        return i > start;
    };
    if (!digits()) return -1;
    if (i < line.size() && line[i] == '.') {
        ++i;
        if (!digits()) return -1;
    }
    if (i + 4 > line.size() || line[i] != ' ' || !IsDigit(line[i + 1]) || !IsDigit(line[i + 2]) ||
        !IsDigit(line[i + 3]))
        return -1;
    if (i + 4 < line.size() && line[i + 4] != ' ' && line[i + 4] != '\r') return -1;
    return (line[i + 1] - '0') * 100 + (line[i + 2] - '0') * 10 + (line[i + 3] - '0');
}

BodyFraming FramingOf(std::string_view header) {
    BodyFraming framing;
    const int status = StatusCode(header);
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
        framing.kind = BodyFraming::None;
        return framing;
    }
    bool chunked = false;
    bool lengthSeen = false;
    bool lengthBad = false;
    std::uint64_t length = 0;
    std::size_t start = header.find('\n');
    while (start != std::string_view::npos && start + 1 < header.size()) {
        std::size_t end = header.find('\n', start + 1);
        std::string_view line = header.substr(
            start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (SameName(name, "Transfer-Encoding")) {
            // Chunked only counts as the last coding.
            std::size_t comma = value.rfind(',');
            chunked =
                SameName(Trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
        } else if (SameName(name, "Content-Length")) {
            std::uint64_t parsed = 0;
            bool ok = !value.empty() && value.size() <= 18;
            for (char c : value) {
                if (!IsDigit(c)) ok = false;
                if (ok) parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (!ok || (lengthSeen && parsed != length)) lengthBad = true;
            lengthSeen = true;
            length = parsed;
        }
    }
    if (chunked) {
        framing.kind = BodyFraming::Chunked;
    } else if (lengthSeen && !lengthBad) {
        framing.kind = BodyFraming::Length;
        framing.length = length;
    }
    return framing;
}

Answer ReadAnswer(const Socket& socket, Deadline deadline) {
    Answer answer;
    Input input(socket, deadline, answer);
    std::size_t headerBytes = 0;
    for (;;) {
        if (!ReadHeader(input, answer, headerBytes)) return answer;
        // An interim answer ("100 Continue") is followed by the real one.
        const int status = StatusCode(answer.header);
        if (status < 100 || status >= 200) break;
        answer.header.clear();
    }

    const BodyFraming framing = FramingOf(answer.header);
    if (framing.kind == BodyFraming::None) return answer;
    std::uint64_t left = framing.length;
    if (framing.kind == BodyFraming::Length && left == 0) return answer;
    ChunkedEnd chunks;
    for (;;) {
        // Never more than the body keeps: the rest is not read at all.
        std::size_t want = kBodyKeep - answer.body.size();
        if (framing.kind == BodyFraming::Length)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        if (!input.Fill(want)) return answer;  // an answer cut short is kept as far as it came
        const char* data = input.Data();
        std::size_t part = input.Size();
        input.Take(part);
        if (framing.kind == BodyFraming::Chunked && !chunks.Broken()) part = chunks.Feed(data, part);
        if (framing.kind == BodyFraming::Length)
            part = static_cast<std::size_t>(std::min<std::uint64_t>(part, left));
        Keep(answer, data, part);
        if (framing.kind == BodyFraming::Length) {
            left -= part;
            if (left == 0) return answer;
        }
        if (framing.kind == BodyFraming::Chunked && chunks.Done()) return answer;
        if (answer.body.size() >= kBodyKeep) return answer;
    }
}

}  // namespace svc
