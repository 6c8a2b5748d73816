// The policy a stock definition has in effect, usually one being edited and not
// yet saved: it comes whole as the argument, so nothing is read from the catalog.

#include "models/catalog/stock_definition.h"
#include "shell/command.h"
#include "catalog/stock_policy/effective_policy.h"

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(stock_policy) {
  list.add("get_effective_stock_policy", Mode::blocking, {"definition"},
           [](App&, quillet::models::StockDefinition definition) {
             return quillet::catalog::stock_policy::effective_stock_policy(definition);
           });
}
