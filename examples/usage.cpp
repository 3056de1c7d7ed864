#include <quillet.hpp>

int main() {
  Quillet::put("app.log", "net", "link up");  // any thread, never waits for the disk
  Quillet::put("app.log", "db", "connected");
  Quillet::sync();  // optional: wait until both are written
}
