// Writes to a store in a loop until killed, for the crash-safety test. After every
// completed write it prints one line: "<kind> <n>" (conn, comment, scan or delete, with
// the running count of that kind), so the test knows which writes were acknowledged.
// Every other round deletes the scan stored the round before.
// Usage: qelva_store_writer <data-dir>
#include <cstdio>
#include <string>

#include "store/secrets.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data-dir>\n", argv[0]);
    return 2;
  }
  using namespace qelva;
  const SecretKey key = SecretKey::FromSecret("crash-test");
  Store store(argv[1], key);
  // A scan large enough that its write takes a noticeable time.
  const std::string schema_text(256 * 1024, 'x');
  for (int n = 1;; ++n) {
    Connection c;
    c.Name = "conn " + std::to_string(n);
    c.Password = "pw" + std::to_string(n);
    if (!store.SaveConn(c)) return 1;
    std::printf("conn %d\n", n);
    if (!store.SaveUserComment(1, "db", "t", "c" + std::to_string(n),
                               "comment " + std::to_string(n))) {
      return 1;
    }
    std::printf("comment %d\n", n);
    ScanRecord s;
    s.ConnID = 1;
    s.SchemaJSON = schema_text;
    if (!store.SaveScan(s)) return 1;
    std::printf("scan %d\n", n);
    if (n % 2 == 0) {
      if (!store.DeleteScan(s.ID - 1)) return 1;
      std::printf("delete %d\n", n / 2);
    }
    std::fflush(stdout);
  }
}
