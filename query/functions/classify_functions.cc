// The classification built-ins: categorize and tag, with their rule lists read from dicts.
#include "query/functions/qfunctions.h"
#include "transform/classify.h"

namespace qx::query::qfunctions {

// The rules are converted in full before the transform runs, so a rule whose regex does not
// compile fails the call even when the event list is empty.
QueryResult categorize(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 2); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  auto rules = std::move(args[1]).to_category_rules();
  if (!rules) return Err(std::move(rules.error()));
  return event_list(transform::categorize(std::move(*events), *rules));
}

// Takes the same steps as categorize but reads the second argument as tag rules. The events are
// moved into the transform, while the rules are only lent and die with this call.
QueryResult tag(Args args, const VarEnv&, const Store&) {
  if (auto e = expect_arg_count(args.size(), 2); !e) return Err(std::move(e.error()));
  auto events = std::move(args[0]).to_event_list();
  if (!events) return Err(std::move(events.error()));
  auto rules = std::move(args[1]).to_tag_rules();
  if (!rules) return Err(std::move(rules.error()));
  return event_list(transform::tag(std::move(*events), *rules));
}

}  // namespace qx::query::qfunctions
