/*
 * Computes arithmetic expressions over VCF fields, one number per expression for a record.
 * compile() parses a text into a tree and appends its postfix code to an array shared by the
 * expressions, giving each distinct variable one slot. checkVariables() must run after the last
 * compile(), because it checks the variables against the header and builds the index from field
 * name to slots that both evaluate() forms read. Each evaluate() fills the slots, with NaN for an
 * absent INFO or FORMAT field, and run() executes the programs on a stack and returns the values
 * in compile order.
 */
#include "algo/vmodel/VariantExpression.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/Exception.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

// Orders variables for the slot map: those without a sample first, then by sample, name and
// element, a missing element before a present one. DP, DP[0], DP[1], DP<0> is such an order. Two
// variables share a slot only if all three parts agree.
bool ast::variable::operator<(const variable& o) const {
    if (sample != o.sample) return !sample || (o.sample && *sample < *o.sample);
    if (name != o.name) return name < o.name;
    if (element != o.element) return !element || (o.element && *element < *o.element);
    return false;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parentheses and signs nest at most this deep: the parser (and the tree's destruction) recurses once per level,
// and a model file is outside input. Each level keeps at most two values waiting, so programs stay far below
// the stack bound.
constexpr int kMaxNesting = 256;

// Thrown to leave the recursion at once. compile() reports it as a compile failure, unlike a
// syntax error, which is a parse failure.
struct TooDeep {};
struct CompileFailed {};

// Recursive descent over the grammar: additive > multiplicative > unary > primary; once an operator, "(", "<"
// or "[" has matched, what must follow it is expected (a miss rejects the whole text).
class Parser {
public:
    explicit Parser(std::string_view text) : s(text) {}

    // Text left over after a complete expression rejects the whole, so "1 2" fails at the 2.
    bool parse(ast::expression& out) {
        if (!additive(out)) return false;
        skip();
        return p == s.size();
    }

private:
    std::string_view s;
    size_t p = 0;
    int nesting = 0;

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    void skip() {
        while (p < s.size() && space(s[p])) ++p;
    }
    bool peek(char c) {
        skip();
        return p < s.size() && s[p] == c;
    }
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so word itself must be
    // given in lower case.
    bool noCase(size_t at, const char* word) const {
        const size_t n = strlen(word);
        if (at + n > s.size()) return false;
        for (size_t i = 0; i < n; ++i)
            if ((s[at + i] | 0x20) != word[i]) return false;
        return true;
    }

    bool additive(ast::expression& e) {
        // The outermost expression counts as level one, so 255 nested parentheses pass and the
        // 256th throws.
        if (++nesting > kMaxNesting) throw TooDeep();
        if (!multiplicative(e.first)) return false;
        for (;;) {
            if (!peek('+') && !peek('-')) break;
            // peek() has already skipped the spaces, so p stands on the operator itself.
            const ast::optoken op = s[p++] == '+' ? ast::op_plus : ast::op_minus;
            ast::operand rhs;
            if (!multiplicative(rhs)) return false;
            e.rest.push_back({op, std::move(rhs)});
        }
        // The count is lowered on success only. A failure after an opening parenthesis or an
        // operator rejects the whole text, so the count is not used again.
        --nesting;
        return true;
    }

    // A multiplicative level as an operand: a lone unary stays itself, a chain becomes an expression.
    bool multiplicative(ast::operand& out) {
        auto e = std::make_shared<ast::expression>();
        if (!unary(e->first)) return false;
        for (;;) {
            if (!peek('*') && !peek('/') && !peek('%')) break;
            const char c = s[p++];
            const ast::optoken op = c == '*' ? ast::op_times : c == '/' ? ast::op_divide : ast::op_modulo;
            ast::operand rhs;
            if (!unary(rhs)) return false;
            e->rest.push_back({op, std::move(rhs)});
        }
        if (e->rest.empty())
            out = std::move(e->first);
        else
            out = std::move(e);
        return true;
    }

    // A primary is tried before a sign, so in "-5" the sign belongs to the constant, while "-DP"
    // and "- 5" become a negation node. One sign is taken here and one more may belong to the
    // number: "--5" gives 5, but "---5" is rejected.
    bool unary(ast::operand& out) {
        const size_t at = p;
        if (primary(out)) return true;
        // The failed attempt has skipped spaces, so the position is put back before the sign is
        // looked for.
        p = at;
        if (!peek('+') && !peek('-')) return false;
        const ast::optoken op = s[p++] == '+' ? ast::op_positive : ast::op_negative;
        auto u = std::make_shared<ast::unary>();
        u->op = op;
        if (++nesting > kMaxNesting) throw TooDeep();
        if (!primary(u->operand_)) return false;
        --nesting;
        out = std::move(u);
        return true;
    }

    bool primary(ast::operand& out) {
        skip();
        double v = 0;
        // Numbers come before names, so nan and inf are constants and can't be variables.
        if (number(v)) {
            out = v;
            return true;
        }
        ast::variable var;
        if (variable(var)) {
            out = std::move(var);
            return true;
        }
        if (!peek('(')) return false;
        ++p;
        auto e = std::make_shared<ast::expression>();
        if (!additive(*e)) return false;
        if (!peek(')')) return false;
        ++p;
        out = std::move(e);
        return true;
    }

    // A decimal floating-point text with an optional sign, or nan / inf / infinity in any case.
    bool number(double& v) {
        // Works on a copy of the position and stores it back only on success, so that after a miss
        // the same text can be tried as a name or a parenthesis.
        size_t q = p;
        bool negative = false;
        if (q < s.size() && (s[q] == '+' || s[q] == '-')) negative = s[q++] == '-';
        if (noCase(q, "nan")) {
            q += 3;
            // An optional payload such as nan(12) is skipped up to its closing parenthesis.
            // Without one, the number ends after the three letters.
            if (q < s.size() && s[q] == '(') {
                const size_t close = s.find(')', q);
                if (close != std::string_view::npos) q = close + 1;
            }
            v = negative ? -kNaN : kNaN;
            p = q;
            return true;
        }
        if (noCase(q, "inf")) {
            q += noCase(q, "infinity") ? 8 : 3;
            v = negative ? -HUGE_VAL : HUGE_VAL;
            p = q;
            return true;
        }
        const size_t begin = q;
        size_t digits = 0;
        while (q < s.size() && digit(s[q])) ++q, ++digits;
        if (q < s.size() && s[q] == '.') {
            ++q;
            while (q < s.size() && digit(s[q])) ++q, ++digits;
        }
        // One digit on either side of the point is enough: "5." and ".5" are numbers, "." is not.
        if (digits == 0) return false;
        if (q < s.size() && (s[q] == 'e' || s[q] == 'E')) {
            size_t e = q + 1;
            if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
            // The exponent is taken only if a digit follows. In "5e" the number ends at 5 and the
            // e stays in the text.
            if (e < s.size() && digit(s[e])) {
                while (e < s.size() && digit(s[e])) ++e;
                q = e;
            }
        }
        // strtod needs a terminated string and must see just the scanned characters. Given the
        // full text it would read 0x10 as hexadecimal, where this grammar stops after the 0.
        const std::string text(s.substr(begin, q - begin));
        v = strtod(text.c_str(), nullptr);
        if (negative) v = -v;
        p = q;
        return true;
    }

    bool unsignedNumber(uint32_t& v) {
        skip();
        uint64_t n = 0;
        size_t q = p;
        while (q < s.size() && digit(s[q])) {
            n = n * 10 + (uint64_t)(s[q++] - '0');
            // Checking after each digit keeps the 64-bit sum from wrapping however long the text
            // is. 4294967295 is accepted and 4294967296 is not.
            if (n > UINT32_MAX) return false;
        }
        if (q == p) return false;
        v = (uint32_t)n;
        p = q;
        return true;
    }

    // Reads a name, then an optional sample index in angle brackets, then an optional element
    // index in square brackets, in that order: AD<0>[1] is element 1 of AD in sample 0. Spaces may
    // stand before and inside the brackets.
    bool variable(ast::variable& var) {
        if (p >= s.size() || !(alpha(s[p]) || s[p] == '_')) return false;
        const size_t begin = p;
        while (p < s.size() && (alpha(s[p]) || digit(s[p]) || s[p] == '_')) ++p;
        var.name.assign(s.substr(begin, p - begin));
        uint32_t v = 0;
        if (peek('<')) {
            ++p;
            // The throw ends the parse here, since after an opening bracket no other reading of
            // the text is tried.
            if (!unsignedNumber(v) || !peek('>')) throw Rejected();
            ++p;
            var.sample = v;
        }
        if (peek('[')) {
            ++p;
            if (!unsignedNumber(v) || !peek(']')) throw Rejected();
            ++p;
            var.element = v;
        }
        return true;
    }

public:
    struct Rejected {};
};

// A number's text as strtod reads it ("." and other text without a number read 0). Plain decimal numbers are
// read by from_chars, which rounds as strtod does; anything else (signs, spaces, hexadecimal, names, numbers out
// of range) goes through strtod.
double convert(const char* text, size_t n) {
    if (n == 0) return 0;
    bool plain = true;
    for (size_t i = 0; i < n && plain; ++i) {
        const char c = text[i];
        plain = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    }
    // from_chars accepts a leading minus but no leading plus, so a text starting with plus goes to
    // strtod.
    if (plain && text[0] != '+') {
        double v;
        const std::from_chars_result r = std::from_chars(text, text + n, v);
        // The result counts only if the whole text was used. For "1.5e" from_chars stops before
        // the e, and strtod then returns 1.5.
        if (r.ec == std::errc() && r.ptr == text + n) return v;
    }
    // The text is a slice of a longer line without a terminator, so it is copied first. Up to 63
    // characters fit without a heap allocation.
    char buf[64];
    if (n < sizeof buf) {
        memcpy(buf, text, n);
        buf[n] = 0;
        return strtod(buf, nullptr);
    }
    return strtod(std::string(text, n).c_str(), nullptr);
}

// Converts the ','-separated pieces of [p, end).
void convertPieces(const char* p, const char* end, std::vector<double>& out) {
    out.clear();
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', (size_t)(end - p)));
        const char* e = c ? c : end;
        // Empty pieces count as values, which keeps the positions right: "3,,4" gives 3, 0, 4. An
        // empty range gives a single 0.
        out.push_back(convert(p, (size_t)(e - p)));
        if (!c) return;
        p = c + 1;
    }
}

// With an element index, picks that value, or NaN if the record has too few. Without one, adds the
// values up: for 12,3 the plain field is 15, element 1 is 3 and element 2 is NaN.
template <class Values>
double pick(const std::optional<uint32_t>& element, const Values& values) {
    if (element) return *element < values.size() ? (double)values[*element] : kNaN;
    double sum = 0;
    for (size_t i = 0; i < values.size(); ++i) sum += values[i];
    return sum;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Compiling

BoostSpiritEvaluator::BoostSpiritEvaluator(const VCFHeader& h) : header(&h) {
    // Ids are unique in the process and start at 1, so an evaluator built at the address of a
    // destroyed one can't match its lookups remembered in evaluate(), and the initial owner 0
    // matches none.
    static std::atomic<uint64_t> next{1};
    id = next++;
}

// Appends an instruction and follows the stack height it will cause. A push adds an operand word
// and one level, a binary operator turns two values into one, and NEG and RETURN leave the height
// alone.
void BoostSpiritEvaluator::push(uint32_t op, uint32_t arg, int& depth, int& deepest) {
    code.push_back(op);
    if (op == PUSH_CONST || op == PUSH_VAR) {
        code.push_back(arg);
        deepest = std::max(deepest, ++depth);
    } else if (op != NEG && op != RETURN) {
        --depth;
    }
}

void BoostSpiritEvaluator::emit(const ast::operand& op, int& depth, int& deepest) {
    if (const double* v = std::get_if<double>(&op)) {
        constants.push_back(*v);
        push(PUSH_CONST, (uint32_t)(constants.size() - 1), depth, deepest);
    } else if (const ast::variable* var = std::get_if<ast::variable>(&op)) {
        auto it = variables.find(*var);
        // The slot number is the map's size before the insertion, so slots run from 0 without
        // gaps. A variable used again, even in a later expression, gets its old slot.
        if (it == variables.end()) it = variables.emplace(*var, (int)variables.size()).first;
        push(PUSH_VAR, (uint32_t)it->second, depth, deepest);
    } else if (auto* u = std::get_if<std::shared_ptr<ast::unary>>(&op)) {
        if ((*u)->op != ast::op_positive && (*u)->op != ast::op_negative) throw CompileFailed();
        emit((*u)->operand_, depth, deepest);
        // A positive sign needs no instruction, as the operand's value is already on the stack.
        if ((*u)->op == ast::op_negative) push(NEG, 0, depth, deepest);
    } else if (auto* e = std::get_if<std::shared_ptr<ast::expression>>(&op)) {
        emitExpression(**e, depth, deepest);
    } else {
        throw CompileFailed();
    }
}

// Emits operands before their operator, from left to right: 10 - 4 - 3 becomes 10, 4, SUB, 3, SUB,
// which is 6 and then 3, at a height of at most two.
void BoostSpiritEvaluator::emitExpression(const ast::expression& e, int& depth, int& deepest) {
    emit(e.first, depth, deepest);
    for (const ast::operation& o : e.rest) {
        emit(o.operand_, depth, deepest);
        // The table is indexed by the token's own value, so its order must match the enumerators
        // from op_plus to op_modulo.
        static const uint32_t kCodes[] = {ADD, SUB, MUL, DIV, MOD};
        if (o.op < ast::op_plus || o.op > ast::op_modulo) throw CompileFailed();
        push(kCodes[o.op], 0, depth, deepest);
    }
}

void BoostSpiritEvaluator::compile(const std::string& text) {
    ast::expression tree;
    bool parsed = false;
    bool tooDeep = false;
    try {
        parsed = Parser(text).parse(tree);
    } catch (const Parser::Rejected&) {
        parsed = false;
    } catch (const TooDeep&) {
        tooDeep = true;
    }
    if (!tooDeep && !parsed) throw RuntimeError("Failed to parse expression " + text);

    // The sizes and the variable map are saved because code generation may fail half-way.
    // Restoring them leaves the earlier programs intact and the slot numbers without gaps.
    const size_t codeSize = code.size(), constSize = constants.size();
    const std::map<ast::variable, int> before = variables;
    int depth = 0, deepest = 0;
    bool ok = !tooDeep;
    if (ok) {
        try {
            emitExpression(tree, depth, deepest);
        } catch (const CompileFailed&) {
            ok = false;
        }
    }
    if (!ok || deepest > VariantExpression::kMaxStackDepth) {
        code.resize(codeSize);
        constants.resize(constSize);
        variables = before;
        throw RuntimeError("Failed to compile expression " + text);
    }
    // RETURN separates this program from the next one in the shared array. The start is recorded
    // only now, so a rejected expression leaves no entry.
    push(RETURN, 0, depth, deepest);
    maxDepth = std::max(maxDepth, deepest);
    programStarts.push_back((int)codeSize);
}

// Variables with a sample are looked up as FORMAT fields, the others as INFO fields, except QUAL,
// which has a slot of its own and stays out of fieldIndex.
void BoostSpiritEvaluator::checkVariables() {
    for (const auto& [var, slot] : variables) {
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        if (var.sample) {
            if (!header->getFormatDef(var.name.c_str(), &number, &type, &description))
                throw RuntimeError("Unknown genotype field " + var.name);
            if (*var.sample >= header->samples.size())
                throw RuntimeError("Invalid sample index " + std::to_string(*var.sample));
        } else if (var.name == "QUAL") {
            qualSlot = slot;
            continue;
        } else if (!header->getInfoDef(var.name.c_str(), &number, &type, &description)) {
            throw RuntimeError("Unknown info field " + var.name);
        }
        // The definition's text runs on into the rest of the header line, so it is cut at the next
        // comma or closing angle bracket. A missing type becomes an empty text and is refused as
        // non-numeric.
        const std::string_view t = type ? std::string_view(type, strcspn(type, ",>")) : std::string_view();
        if (t != "Integer" && t != "Float") throw RuntimeError("Non-numeric field " + var.name);
        if (var.element) {
            const std::string_view n = number ? std::string_view(number, strcspn(number, ",>")) : std::string_view();
            if (n == "1") throw RuntimeError("Subscript for scalar field " + var.name);
            // A fixed count bounds the index here: with Number=2, element 2 is refused. For counts
            // such as A, R or a point the length differs by record, and an index too large gives
            // NaN in pick().
            if (!n.empty() && n[0] >= '0' && n[0] <= '9' && *var.element >= strtoull(number, nullptr, 10))
                throw RuntimeError("Subscript out of bound for array field " + var.name);
        }
        // One name can lead to several slots, for example AD<0>[0] and AD<1>[0], which is why
        // lookups work on a range of entries.
        fieldIndex.emplace(var.name, Slot{slot, var.sample, var.element});
        // Holds one more than the highest sample index in use, so that evaluation can stop reading
        // sample columns there. It stays 0 if no FORMAT field is used.
        if (var.sample) maxSample = std::max(maxSample, *var.sample + 1);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Evaluating

void BoostSpiritEvaluator::run(const double* slots, std::vector<double>& values) const {
    values.clear();
    std::array<double, 256> small;
    std::vector<double> big;
    double* stack = small.data();
    // maxDepth is the deepest height over the compiled programs, so one stack serves them all, and
    // the heap is used only when 256 values are too few.
    if (maxDepth + 1 > (int)small.size()) {
        big.assign((size_t)maxDepth + 1, 0.0);
        stack = big.data();
    }
    const uint32_t* c = code.data();
    const size_t n = code.size();
    for (int start : programStarts) {
        int top = -1;
        for (size_t pc = (size_t)start; pc < n;) {
            const uint32_t op = c[pc++];
            if (op == RETURN) break;
            switch (op) {
            case NEG:
                stack[top] = -stack[top];
                break;
            case ADD:
                stack[top - 1] += stack[top];
                --top;
                break;
            case SUB:
                stack[top - 1] -= stack[top];
                --top;
                break;
            case MUL:
                stack[top - 1] *= stack[top];
                --top;
                break;
            case DIV:
                // A divisor of zero yields 0.5 whatever the dividend is, where plain division
                // would give an infinity or NaN.
                stack[top - 1] = stack[top] == 0 ? 0.5 : stack[top - 1] / stack[top];
                --top;
                break;
            case MOD:
                // The result takes the sign of the dividend, so -7 % 3 is -1, and a zero divisor
                // gives NaN.
                stack[top - 1] = std::fmod(stack[top - 1], stack[top]);
                --top;
                break;
            case PUSH_CONST:
                stack[++top] = constants[c[pc++]];
                break;
            case PUSH_VAR:
                stack[++top] = slots[c[pc++]];
                break;
            default:
                break;
            }
        }
        values.push_back(top >= 0 ? stack[top] : kNaN);
    }
}

bool BoostSpiritEvaluator::evaluate(const VariantContext& ctx, std::vector<double>& values) const {
    std::vector<double> slots(variables.size(), kNaN);
    if (qualSlot) slots[(size_t)*qualSlot] = ctx.qual;
    std::vector<double> converted;
    for (const auto& [name, v] : fieldIndex) {
        const std::vector<std::string>* list;
        if (v.sample) {
            list = &ctx.getFormat(header->samples[*v.sample], name);
        } else {
            auto it = ctx.info.find(name);
            list = it == ctx.info.end() ? &emptyValueList() : &it->second;
        }
        // A field without values keeps the NaN its slot started with.
        if (list->empty()) continue;
        converted.clear();
        for (const std::string& t : *list) converted.push_back(convert(t.data(), t.size()));
        slots[(size_t)v.slot] = pick(v.element, converted);
    }
    run(slots.data(), values);
    return true;
}

bool BoostSpiritEvaluator::evaluate(const VCFCache::Event& event, std::vector<double>& values) const {
    using E = VCFCache::Event;
    // The working space of this thread, kept from record to record.
    thread_local std::vector<double> slots, converted;
    typedef decltype(fieldIndex.equal_range(std::string_view())) Range;
    thread_local std::vector<Range> keys;
    // The variables of each INFO and FORMAT key, remembered per key position as this evaluator last looked them
    // up on this thread: a caller's records mostly repeat their keys in one order.
    struct Memo {
        uint64_t owner = 0;
        std::vector<std::string> names[2];
        std::vector<Range> ranges[2];
    };
    thread_local std::vector<Memo> memos;
    Memo* memo = nullptr;
    // Matching by id, not by address, keeps this thread's lookups of different evaluators apart.
    for (Memo& m : memos)
        if (m.owner == id) memo = &m;
    if (!memo) {
        // At most eight evaluators are remembered per thread. The ninth empties the list, which
        // costs fresh lookups but changes no result.
        if (memos.size() >= 8) memos.clear();
        memo = &memos.emplace_back();
        memo->owner = id;
    }
    auto lookup = [&](int kind, size_t position, std::string_view key) -> Range {
        std::vector<std::string>& names = memo->names[kind];
        std::vector<Range>& ranges = memo->ranges[kind];
        // A remembered range is used only if the same key stands at the same position, so a record
        // with another key order falls through to the index and replaces the entry.
        if (position < names.size() && names[position] == key) return ranges[position];
        const Range r = fieldIndex.equal_range(key);
        if (position >= names.size()) {
            names.resize(position + 1);
            ranges.resize(position + 1);
        }
        names[position].assign(key);
        ranges[position] = r;
        return r;
    };
    slots.assign(variables.size(), kNaN);
    if (qualSlot && event.hasColumn(E::QUAL)) {
        const char* q = event.column(E::QUAL);
        slots[(size_t)*qualSlot] = convert(q, strlen(q));
    } else if (qualSlot) {
        // A missing QUAL column counts as 0, whereas missing INFO and FORMAT fields stay NaN.
        slots[(size_t)*qualSlot] = 0;
    }
    if (!fieldIndex.empty() && event.hasColumn(E::INFO)) {
        const char* p = event.column(E::INFO);
        const char* end = p + strlen(p);
        for (size_t position = 0; p < end; ++position) {
            const char* semi = static_cast<const char*>(memchr(p, ';', (size_t)(end - p)));
            const char* e = semi ? semi : end;
            const char* eq = static_cast<const char*>(memchr(p, '=', (size_t)(e - p)));
            // Flags and entries with an empty value are passed over and leave their slots at NaN,
            // but they still count as a position.
            if (eq && eq + 1 < e) {
                auto range = lookup(0, position, std::string_view(p, (size_t)(eq - p)));
                bool done = false;
                for (auto it = range.first; it != range.second; ++it) {
                    // A key can be used both as an INFO and as a FORMAT field, and the entries
                    // with a sample are left for the sample columns below.
                    if (it->second.sample) continue;
                    // The value text is converted at the first slot that needs it and reused for
                    // the others, such as further elements of the same field.
                    if (!done) convertPieces(eq + 1, e, converted), done = true;
                    slots[(size_t)it->second.slot] = pick(it->second.element, converted);
                }
            }
            p = e + 1;
        }
    }
    if (maxSample > 0 && event.hasColumn(E::SAMPLE)) {
        // The FORMAT keys with variables, by position.
        keys.clear();
        const char* f = event.column(E::FORMAT);
        const char* fend = f + strlen(f);
        // The test includes fend so that an empty key after a final colon still gets its position.
        // After the last key f is one past fend and the loop ends.
        while (f <= fend) {
            const char* colon = static_cast<const char*>(memchr(f, ':', (size_t)(fend - f)));
            const char* e = colon ? colon : fend;
            keys.push_back(lookup(1, keys.size(), std::string_view(f, (size_t)(e - f))));
            f = e + 1;
        }
        const char* p = event.column(E::SAMPLE);
        // Stops after the last sample in use, or earlier when the line has fewer columns, in which
        // case those slots stay NaN.
        for (uint32_t sample = 0; sample < maxSample && p; ++sample) {
            const char* tab = strchr(p, '\t');
            const char* cend = tab ? tab : p + strlen(p);
            const char* v = p;
            for (size_t j = 0; j < keys.size() && v <= cend; ++j) {
                const char* colon = static_cast<const char*>(memchr(v, ':', (size_t)(cend - v)));
                const char* e = colon ? colon : cend;
                bool done = false;
                for (auto it = keys[j].first; it != keys[j].second; ++it) {
                    if (!it->second.sample || *it->second.sample != sample) continue;
                    if (!done) convertPieces(v, e, converted), done = true;
                    slots[(size_t)it->second.slot] = pick(it->second.element, converted);
                }
                // A sample may carry fewer values than FORMAT has keys. With GT:AD:DP and the
                // value 0/1, the loop ends after GT, and AD and DP stay NaN.
                if (!colon) break;
                v = colon + 1;
            }
            p = tab ? tab + 1 : nullptr;
        }
    }
    run(slots.data(), values);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------

VariantExpression::VariantExpression(const VCFHeader& header, const std::vector<std::string>& expressions) {
    // Held by a unique_ptr until the checks have passed: if compile() or checkVariables() throws,
    // the destructor of this class does not run, and the evaluator would leak.
    std::unique_ptr<BoostSpiritEvaluator> e(new BoostSpiritEvaluator(header));
    for (const std::string& text : expressions) e->compile(text);
    e->checkVariables();
    evaluator_ = e.release();
}

VariantExpression::~VariantExpression() { delete evaluator_; }
