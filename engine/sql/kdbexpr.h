// The SQL front end's tree unit, read as one: the token node with its enumerations and slot
// conventions, the tree holder TKDBExpr, and the free routines over trees.
#pragma once

#include "engine/sql/kdbexpr_token.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_lexer.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_validator.h"
