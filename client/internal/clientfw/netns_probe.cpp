// A driver user of its own process for the namespace tests: each run is one
// process with its own engine session, as the service's tasks are.
//
//   clientfw_netns_probe reconcile IFNAME CONSENT-FILE POLICY [ID,SOURCE,PORT,PROTO ...]
//       one reconcile pass; prints one "id=status" line per report
//   clientfw_netns_probe sweep
//       removes the rule-sets of every interface that owns filters; prints
//       each interface name
#include <cstdio>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/internal/clientfw/clientfw.h"

using namespace qmesh;

namespace {

int Reconcile(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string ifname = argv[2];
  auto store = clientfw::consent::Store::Load(argv[3]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().what());
    return 1;
  }
  std::vector<clientfw::Rule> rules;
  for (int i = 5; i < argc; ++i) {
    const auto f = base::Split(argv[i], ",");
    if (f.size() != 4) return 2;
    rules.push_back({f[0], f[1], ifname, std::atoi(f[2].c_str()), f[3]});
  }
  auto driver = clientfw::New();
  if (!driver) return 1;
  clientfw::consent::PendingQueue queue(nullptr);
  auto [reports, err] = clientfw::ReconcileWithQueue(base::Context::Background(), ifname, rules, store->get(), &queue,
                                                     driver->get(), argv[4]);
  for (const auto& r : reports) std::printf("%s=%s %s\n", r.RuleID.c_str(), r.Status.c_str(), r.LastError.c_str());
  if (!err) {
    std::fprintf(stderr, "%s\n", err.error().what());
    return 1;
  }
  return 0;
}

int Sweep() {
  auto driver = clientfw::New();
  if (!driver) return 1;
  const auto ctx = base::Context::Background();
  auto names = (*driver)->ListAllQuillmeshRules(ctx);
  if (!names) {
    std::fprintf(stderr, "%s\n", names.error().what());
    return 1;
  }
  for (const auto& n : *names) {
    if (auto st = (*driver)->Remove(ctx, n); !st) {
      std::fprintf(stderr, "%s\n", st.error().what());
      return 1;
    }
    std::printf("%s\n", n.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The process log (standard error) carries the engine's trace; tests read
  // standard output.
  if (argc >= 2 && std::string(argv[1]) == "reconcile") return Reconcile(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "sweep") return Sweep();
  std::fprintf(stderr, "usage: clientfw_netns_probe reconcile|sweep ...\n");
  return 2;
}
