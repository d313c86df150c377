// VariantExpression: the feature expressions of the variant models, compiled once against a VCF header and
// evaluated per record into one double per expression.
//
// An expression is arithmetic (+ - * / %, unary + -, parentheses, numbers including nan and inf) over VCF
// fields: NAME is the INFO field NAME (QUAL is the QUAL column), NAME<s> the FORMAT field NAME of header sample s
// (from 0), and [i] selects value i of a multi-valued field; without [i] the field's values are summed. A
// missing field or value is NaN, which flows through the arithmetic; a division by zero gives 0.5 and a
// remainder by zero NaN. Compilation checks every field against the header and makes stack code; the depth
// the code needs is measured, and an expression deeper than kMaxStackDepth values is refused (model files are
// outside input).
//
// The evaluator reads a record either raw (a cached VCFCache::Event: values converted from the text, "." reads
// 0) or filled (a VariantContext: values as the context holds them; a VariantGetter context has NaN for a
// missing QUAL and leaves FORMAT "." out). The models train and score on the raw form.
//
// Errors: the constructor throws RuntimeError with the message and the expression text, field or index.
// Threading: a compiled set is immutable; any number of threads may evaluate it at once. The header given at
// compilation is not owned and must outlive the set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "readdata/variant/VCFCache.h"

class VCFHeader;
class VariantContext;

namespace ast {

enum optoken { op_plus, op_minus, op_times, op_divide, op_modulo, op_positive, op_negative };

struct nil {};
struct unary;
struct expression;

struct variable {
    std::string name;
    std::optional<uint32_t> sample;
    std::optional<uint32_t> element;
    // By sample (none first), then name, then element (none first).
    bool operator<(const variable& o) const;
    bool operator==(const variable& o) const = default;
};

typedef std::variant<nil, double, variable, std::shared_ptr<unary>, std::shared_ptr<expression>> operand;

struct unary {
    optoken op;
    operand operand_;
};

struct operation {
    optoken op;
    operand operand_;
};

struct expression {
    operand first;
    std::vector<operation> rest;
};

}  // namespace ast

class VariantExpression {
public:
    // Values one evaluation may hold at once.
    static constexpr int kMaxStackDepth = 4096;

    class Evaluator {
    public:
        // Both forms clear values, then append one value per expression in the order given; always true.
        virtual bool evaluate(const VCFCache::Event& event, std::vector<double>& values) const = 0;
        virtual bool evaluate(const VariantContext& ctx, std::vector<double>& values) const = 0;
        virtual ~Evaluator() = default;
    };

    VariantExpression(const VCFHeader& header, const std::vector<std::string>& expressions);
    ~VariantExpression();
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    const Evaluator& evaluator() const { return *evaluator_; }

private:
    Evaluator* evaluator_;  // owned
};

// The compiled form: one stack program per expression over shared constants and variable slots.
class BoostSpiritEvaluator : public VariantExpression::Evaluator {
public:
    enum OpCode : uint32_t { NEG, ADD, SUB, MUL, DIV, MOD, PUSH_CONST, PUSH_VAR, RETURN };

    explicit BoostSpiritEvaluator(const VCFHeader& header);
    // Compiles one more expression; throws RuntimeError "Failed to parse expression " / "Failed to compile
    // expression " with the text.
    void compile(const std::string& text);
    // Checks every variable against the header; throws RuntimeError on the first that fails.
    void checkVariables();

    bool evaluate(const VCFCache::Event& event, std::vector<double>& values) const override;
    bool evaluate(const VariantContext& ctx, std::vector<double>& values) const override;

    const std::vector<uint32_t>& getCode() const { return code; }
    size_t numSlots() const { return variables.size(); }

private:
    struct Slot {
        int slot;
        std::optional<uint32_t> sample;
        std::optional<uint32_t> element;
    };
    void emit(const ast::operand& op, int& depth, int& maxDepth);
    void emitExpression(const ast::expression& e, int& depth, int& maxDepth);
    void push(uint32_t op, uint32_t arg, int& depth, int& maxDepth);
    void run(const double* slots, std::vector<double>& values) const;

    const VCFHeader* header;
    std::vector<uint32_t> code;
    std::vector<double> constants;
    std::map<ast::variable, int> variables;
    std::vector<int> programStarts;
    std::multimap<std::string, Slot, std::less<>> fieldIndex;
    std::optional<int> qualSlot;
    uint32_t maxSample = 0;  // one past the highest sample a variable reads
    int maxDepth = 0;
    uint64_t id = 0;  // unique in the process: names the evaluator in per-thread lookup memos
};
