// Keeps the library non-empty while it grows; removed once real sources exist.
namespace corvantis::core {
int library_anchor() { return 0; }
}  // namespace corvantis::core
