// `_Engine.annotate`, `relate` and `recognize` end to end inside the embedded interpreter against
// an in-process loopback backend: the call thread owns each operation's inputs, and the Python
// thread builds the values from what it hands back.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "embed/embed.hpp"
#include "support/loopback.hpp"

namespace corvantis::binding::handle {
namespace {

namespace embed = testing::embed;

// Runs three engine operations through Python against a local loopback server that answers from
// the script's rules.
TEST(Finding, AnnotateRelateAndRecognizeRunOnTheirCallThreads) {
  py::Result<py::Ref> module = embed::fresh_module();
  ASSERT_TRUE(module) << embed::describe(module.error());
  testing::Loopback backend;
  // An empty return means the script was accepted.
  ASSERT_EQ(backend.script(R"({"rules":[{"contains":"covers.","choice":"person"},)"
                           R"({"contains":"Snippet: [[Ada]]","choice":"SINGLE"},)"
                           R"({"contains":"Snippet: ","choice":"OUT"}]})"),
            "");
  py::Result<py::Ref> base = py::text(backend.base());
  ASSERT_TRUE(base);
  // Removes every CORVANTIS_ variable and points HOME and the XDG folders at a new temporary
  // folder, so settings from the surrounding environment do not reach the engine. `cache=False`
  // means no answer cache is used.
  EXPECT_EQ(embed::run(R"(
import os, tempfile
home = tempfile.mkdtemp()
for name in list(os.environ):
    if name.startswith('CORVANTIS_'):
        del os.environ[name]
os.environ['HOME'] = home
os.environ['XDG_CONFIG_HOME'] = os.path.join(home, 'config')
os.environ['XDG_CACHE_HOME'] = os.path.join(home, 'cache')
os.environ['XDG_STATE_HOME'] = os.path.join(home, 'state')
engine = m._Engine(base_url=base, cache=False)

questions = m._QuestionSet._from_json('{"version":1,"questions":{"spam":{"decide":"is it spam?"}}}')
call = engine.annotate(questions, ['one', 'two'], None, None, None)
assert call.value == [{'spam': True}, {'spam': True}], call.value

relate = m._Relate._build([('works_for', 'person', 'org', False)], None)
(edge,) = engine.relate(relate, [('Ada', 'person'), m.Entity('Acme', 'org')], 60000, None).value
assert (edge.source.name, edge.target.name, edge.either) == ('Ada', 'Acme', False)

recognize = m._Recognize._build([('person', None)], [('knows', 'person', 'person', True)], None, None)
found = engine.recognize(recognize, 'Ada', None, None).value
assert repr(found) == 'Recognized(entities=1, relations=0)', repr(found)
assert found.entities[0].text == 'Ada'
)",
                       {{"m", module->get()}, {"base", base->get()}}),
            "");
  // At least one request reached the loopback server.
  EXPECT_GT(backend.count(), 0u);
}

}  // namespace
}  // namespace corvantis::binding::handle
