#include "image_server/util/text_wrap.hpp"

#include <algorithm>
#include <boost/regex.hpp>

#include "image_server/util/text.hpp"

namespace image_server::util {

namespace {

constexpr std::string_view WHITESPACE = "\t\n\x0b\x0c\r ";

bool is_blank_chunk(const std::string& chunk) {
    return chunk.find_first_not_of(WHITESPACE) == std::string::npos;
}

// Tabs to the next multiple of 8 columns, then every white-space character a blank.
std::string munge_whitespace(std::string_view text) {
    std::string out;
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\t') {
            const std::size_t spaces = 8 - column % 8;
            out.append(spaces, ' ');
            column += spaces;
            continue;
        }
        if (c == '\n' || c == '\r') {
            column = 0;
        } else {
            ++column;
        }
        out.push_back(WHITESPACE.find(c) != std::string_view::npos ? ' ' : c);
    }
    return out;
}

// Chunks that are never split across lines: runs of white space, words, and the parts of a
// hyphenated word up to and including each hyphen ("goof-" "ball"); a long dash stays whole.
std::vector<std::string> split_chunks(const std::string& text) {
    static const boost::regex WORD_SEPARATOR(
        R"((?x)
        ( [\t\n\x0b\x0c\r ]+                                  # white space
        | (?<=[\w!"'&.,?]) -{2,} (?=\w)                       # a long dash between words
        | [^\t\n\x0b\x0c\r ]+? (?:                            # a word, possibly hyphenated
              -(?: (?<=[^\d\W]{2}-) | (?<=[^\d\W]-[^\d\W]-) ) # after a hyphen in a word
              (?= [^\d\W] -? [^\d\W])
            | (?= [\t\n\x0b\x0c\r ] | \z)                     # at the end of the word
            | (?<=[\w!"'&.,?]) (?=-{2,}\w)                    # before a long dash
          )
        ))");
    std::vector<std::string> chunks;
    auto previous_end = text.cbegin();
    for (boost::sregex_iterator it(text.cbegin(), text.cend(), WORD_SEPARATOR), end; it != end;
         ++it) {
        if ((*it)[0].first != previous_end) chunks.emplace_back(previous_end, (*it)[0].first);
        chunks.emplace_back((*it)[0].first, (*it)[0].second);
        previous_end = (*it)[0].second;
    }
    if (previous_end != text.cend()) chunks.emplace_back(previous_end, text.cend());
    return chunks;
}

// A chunk longer than any line: as much of it as fits, broken after its last hyphen within
// that room when there is one with something else before it.
void break_long_chunk(std::vector<std::string>& reversed, std::vector<std::string>& line,
                      std::size_t line_length, int width) {
    const std::size_t room =
        width < 1 ? 1 : static_cast<std::size_t>(width) - std::min<std::size_t>(line_length, width);
    std::string& chunk = reversed.back();
    std::size_t end = room;
    if (chunk.size() > room) {
        const std::size_t hyphen = room == 0 ? std::string::npos : chunk.rfind('-', room - 1);
        if (hyphen != std::string::npos && hyphen > 0 && chunk.find_first_not_of('-') < hyphen)
            end = hyphen + 1;
    }
    line.push_back(chunk.substr(0, end));
    chunk.erase(0, end);
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, int width,
                                   std::string_view initial_indent,
                                   std::string_view subsequent_indent) {
    std::vector<std::string> chunks = split_chunks(munge_whitespace(text));
    std::reverse(chunks.begin(), chunks.end());
    std::vector<std::string> lines;
    while (!chunks.empty()) {
        const std::string_view indent = lines.empty() ? initial_indent : subsequent_indent;
        const int room = width - static_cast<int>(indent.size());
        // White space at the start of a line is dropped, except at the very start of the text.
        if (!lines.empty() && is_blank_chunk(chunks.back())) chunks.pop_back();

        std::vector<std::string> line;
        std::size_t length = 0;
        while (!chunks.empty() && static_cast<long long>(length + chunks.back().size()) <= room) {
            length += chunks.back().size();
            line.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
        if (!chunks.empty() && static_cast<long long>(chunks.back().size()) > room) {
            break_long_chunk(chunks, line, length, room);
            if (chunks.back().empty()) chunks.pop_back();
        }
        if (!line.empty() && is_blank_chunk(line.back())) line.pop_back();
        if (!line.empty()) lines.push_back(std::string(indent) + join(line, ""));
    }
    return lines;
}

std::string fill_text(std::string_view text, int width, std::string_view indent) {
    return join(wrap_text(text, width, indent, indent), "\n");
}

}  // namespace image_server::util
