// Anchor of the test-support library; the loopback backend and helpers live beside it.
namespace corvantis::testing {
int support_anchor() { return 0; }
}  // namespace corvantis::testing
