// Free routines over token trees: copying, freeing and comparing whole trees, rewriting
// conditions (mirrored and negated comparisons, NOT pushed down), the yes/no questions the
// validator, optimizer and executor ask of an expression, navigation to the enclosing query,
// routine or block, and the FROM-list and join rewrites of the join optimizer. They keep no
// state, and every routine accepts nil where it takes a node (answering False, nil or nothing).
// Slot numbers are the ones of kdbexpr_token.h (QueryFromSlot, SourceJoinsSlot, ...).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/sql/kdbexpr_token.h"

namespace kdb {

// None of these routines recurses on the call stack, so a tree of any depth is safe (the parser
// bounds nesting, not the length of an operator chain).
//
// Whole trees.
//
// A deep copy; nil gives nil. Every copied node was assigned from its original without
// references (AssignedToken is the original). The copy's root keeps the original root's
// UpperToken; every other node is linked to its new parent. References inside the copy to
// select columns and FROM sources that were copied along (SourceToken, TargetToken) are
// redirected to their copies, within the query that encloses each copied node (or within the
// copy, when that query lies outside it); references to anything else are kept. The original
// tree is never changed. The caller owns the copy.
TKDBExprToken* CopyTokenTree(TKDBExprToken* Token);
// Frees the node, its operands and every non-nil argument, children before their parents, and
// sets Token to nil; nothing when Token is nil.
void FreeTokenTree(TKDBExprToken*& Token);
// Both nil, or the same shape (operands nil or equal, the same number of argument slots, each
// pair nil or equal) with every pair of nodes equal by Compare including constants.
bool CompareTokenTrees(const TKDBExprToken* A, const TKDBExprToken* B);
// A new BOOLEAN ttBINARY node over Left and Right (linked to it); the caller owns it.
TKDBExprToken* NewBinaryToken(TKDBTokenOperator Operator, TKDBExprToken* Left, TKDBExprToken* Right);

// Optimize types (OptimizeRowScan, OptimizePartial, OptimizeIndexScan) of two conditions:
// for an AND chain or joined sources, A when equal, else partial.
int32_t CombineOptimizeTypes(int32_t A, int32_t B);
// For an OR: A when equal; else partial when the index side is a text predicate (CONTAINS
// family, as the flags say); else a row scan.
int32_t CombineOrOptimizeTypes(int32_t A, bool ATextPredicate, int32_t B, bool BTextPredicate);

// Operator rewriting; each changes only the node it is given.
//
// The comparison for swapped operands: GE<->LE, GT<->LT; any other operator stays.
void MirrorComparison(TKDBExprToken* Token);
// Exchanges the left and right operands.
void SwapOperands(TKDBExprToken* Token);
// MirrorComparison, then SwapOperands: the same truth with the operands the other way round.
// Two texts read from rows keep comparing under the collation of the one written left (the
// other operand, which goes left, takes it).
void ReverseComparison(TKDBExprToken* Token);
// Whether ReverseComparison would leave every operand's collation as it is (no two texts read
// from rows in differing collations).
bool ReversalKeepsCollations(const TKDBExprToken* Token);
// Reverses every comparison of a condition: a ttBINARY comparison is reversed, any other
// ttBINARY passes on to both operands, a ttUNARY to its operand; other kinds are left alone.
void ReverseComparisons(TKDBExprToken* Token);
// The comparisons ReverseComparisons would reverse (nodes of Token's tree, borrowed).
std::vector<TKDBExprToken*> ReversedComparisons(TKDBExprToken* Token);
// AND<->OR, EQ<->NE, GE->LT, GT->LE, LE->GT, LT->GE; any other operator stays.
void NegateBinaryOperator(TKDBExprToken* Token);
// Each predicate and its negation exchange (BETWEEN, CONTAINS, CONTAINS ANY, IN, IS NULL,
// LIKE); any other operator stays.
void NegatePredicate(TKDBExprToken* Token);
// A takes B's place at B's upper node and B takes A's place at A's upper node, each on the
// side (left or right operand) the other held there. A node without an upper node leaves the
// other unattached.
void SwapTokens(TKDBExprToken* A, TKDBExprToken* B);
// Removes the NOT nodes of a condition: De Morgan over AND and OR, negated comparisons and
// predicates. A negation that reaches any other node (a BOOLEAN column, constant, function,
// sub-query, or an operator that has no negation) is kept as a new NOT node over it, and so is
// one over a predicate whose negated form differs from its negation where a NULL takes part
// (IN over a list that may hold only NULLs, IS NULL of a row, CONTAINS), so the result always
// has the value of the input, NULL included. Removed NOT nodes are freed; the returned root
// replaces Token (its UpperToken is Token's), and the caller stores it where Token was.
TKDBExprToken* PushNotDown(TKDBExprToken* Token, bool Negate);

// Contains-tests. Each walks an expression: ttBINARY through both operands, ttUNARY through
// its operand, ttEXTBINARY, ttFUNCREF and ttROWVALUE through their non-nil arguments; other
// kinds (sub-queries among them) are leaves that only the member's own rule can make True.
//
// A user-defined function call (ttFUNCREF, toUDF).
bool TokenContainsUDF(const TKDBExprToken* Token);
bool TokenContainsColumnRef(const TKDBExprToken* Token);
// A ttLINKEDCOLUMNREF somewhere in the expression: it reads another table's row.
bool TokenContainsLinkedColumnRef(const TKDBExprToken* Token);
bool TokenContainsSelectColumnRef(const TKDBExprToken* Token);
// A ttFUNCREF whose operator IsAggregateOperator.
bool TokenContainsAggregate(const TKDBExprToken* Token);
bool TokenContainsQuery(const TKDBExprToken* Token);
// A ttQUERY marked toCORRELATED (its inside is not searched).
bool TokenContainsCorrelatedQuery(const TKDBExprToken* Token);
// A column reference whose enclosing query has a FROM clause and whose SourceToken is not the
// first FROM source.
bool TokenReferencesJoinedSource(const TKDBExprToken* Token);
// A ttDYNPARAMREF whose declaration (SourceToken) is toINPUT or toINPUTOUTPUT. A ttJOIN is
// searched through its first ON condition; a ttQUERY through its select expressions, the
// derived queries, conditions and join entries of its FROM sources, its WHERE and HAVING
// conditions and its RANGE bounds (the end only when the start has none).
bool TokenReferencesInputParams(const TKDBExprToken* Token);

// Other expression tests.
//
// A ttCOLUMNREF, or a ttROWVALUE made only of ttCOLUMNREF elements (also an empty one).
bool IsColumnRefExpr(const TKDBExprToken* Token);
// A constant, a parameter reference, a type or collation name, or a binary or unary operator:
// a node whose value comes from its operands alone (never from a sub-query or a function).
bool IsValueOrOperatorToken(const TKDBExprToken* Token);
// The node that starts first in the text: through ttBINARY (on a tie the right side's) and
// ttUNARY; any other node is its own. Errors are reported at its position.
TKDBExprToken* LeftmostToken(TKDBExprToken* Token);
// The first ttCOLUMNREF in tree order (the contains-test walk) that starts after After in the
// text, or the first of all when After is nil; nil when none. Iterate by passing the previous
// result back as After.
TKDBExprToken* NextColumnRef(TKDBExprToken* Tree, const TKDBExprToken* After);
// The expression mixes column references of two different FROM sources of one query outside
// a plain comparison, so it cannot serve as a join condition.
bool TokenCombinesSources(const TKDBExprToken* Token);
// A condition refers to the FROM source Source: through AND and OR, by a column reference on
// either side of a comparison, or by a column reference in any argument of a predicate,
// function or row value (arithmetic alone never counts).
bool TokenReferencesSource(const TKDBExprToken* Token, const TKDBExprToken* Source);
// TokenReferencesSource of any argument of List (ON conditions of a join entry, a conditions
// clause).
bool ListReferencesSource(const TKDBExprToken* List, const TKDBExprToken* Source);

// Navigation: each climbs UpperToken links from the node's parent; nil when nothing matches.
//
TKDBExprToken* FindEnclosingQuery(const TKDBExprToken* Token);
// The nearest query that leads its set-operation chain (marker toNONE).
TKDBExprToken* FindLeadQuery(const TKDBExprToken* Token);
// From the enclosing query outwards, past sub-queries (operator not toNONE), set-operation
// members and derived-table queries, to the first query that is none of these or the
// outermost one.
TKDBExprToken* FindOutermostQuery(const TKDBExprToken* Token);
// The nearest ttFUNCTION, ttPROCEDURE or ttSCRIPT.
TKDBExprToken* FindEnclosingRoutine(const TKDBExprToken* Token);
TKDBExprToken* FindEnclosingBlock(const TKDBExprToken* Token);

// Query routines; Query is a ttQUERY.
//
bool QueryHasMultipleSources(const TKDBExprToken* Query);
// A WHERE condition, or a FROM source with at least one condition in its conditions clause.
bool QueryHasConditions(const TKDBExprToken* Query);
bool QueryNoJoinOptimize(const TKDBExprToken* Query);
bool QueryJoinOptimizeCosts(const TKDBExprToken* Query);
bool QueryHasJoinIndexThreshhold(const TKDBExprToken* Query);
// The option's integer value divided by 100; 0 without the option. Text that is not an
// integer raises EConvertError.
double QueryJoinIndexThreshhold(const TKDBExprToken* Query);
// Position of each FROM source <- its index; with IncludeJoins also each join entry's
// Position <- its index in its source's join clause.
void NumberQuerySources(TKDBExprToken* Query, bool IncludeJoins);
// The FROM source whose join clause holds an entry with JoinOperator targeting Target.
TKDBExprToken* FindJoinSource(const TKDBExprToken* Query, TKDBTokenOperator JoinOperator,
                              const TKDBExprToken* Target);
bool IsInnerJoinTarget(const TKDBExprToken* Query, const TKDBExprToken* Source);
// Source, or a source that reaches it through a chain of inner joins, is the target of a join
// with JoinOperator.
bool IsJoinTargetViaInnerJoins(const TKDBExprToken* Query, TKDBTokenOperator JoinOperator,
                               const TKDBExprToken* Source);
// A join entry other than ExceptJoin targets Target.
bool IsJoinTargetElsewhere(const TKDBExprToken* Query, const TKDBExprToken* ExceptJoin,
                           const TKDBExprToken* Target);
// Where Join goes in Source's join clause: right after the last entry whose target its ON
// conditions use; otherwise an inner join goes before the first of the trailing outer joins;
// otherwise 0.
int32_t JoinInsertPosition(const TKDBExprToken* Source, const TKDBExprToken* Join);
// Reorders the FROM list: with Shift, Source moves to Before's place; without, the two
// exchange places. Then renumbers the sources.
void MoveQuerySource(TKDBExprToken* Query, TKDBExprToken* Before, TKDBExprToken* Source, bool Shift);
// Makes Source the driving side of the join (JoinOperator, else a cross join) that targets it:
// the entry moves into Source's join clause (a right outer join becoming a left outer join
// with its comparisons reversed) and Source moves ahead of its former driver in the FROM list.
// False when no such join targets Source.
bool ReverseJoin(TKDBExprToken* Query, TKDBTokenOperator JoinOperator, TKDBExprToken* Source,
                 bool KeepPosition);
// False when an ON condition of Join refers to a FROM source after Source that is not Join's
// target.
bool JoinOrderValidFor(const TKDBExprToken* Query, const TKDBExprToken* Source, const TKDBExprToken* Join);
// JoinOrderValidFor holds for every join entry of every FROM source.
bool QueryJoinOrderValid(const TKDBExprToken* Query);

}  // namespace kdb
