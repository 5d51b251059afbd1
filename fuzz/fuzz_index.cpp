// Fuzz target: the index builder's parsers and hostile index files.
//
// Input: the first byte picks the mode, the rest is the data.
//   0: each line goes through htype(), getaddress() and mbx_parse_date().
//   1: the data is an area's index (P.ind) beside a text of matching size;
//      a session enters the area, reads every record and leaves.
//   2: the data is an area's text (P.txt); the rebuilt index must describe
//      it exactly (sizes adding up to the text, every record readable).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/main.h"
#include "mailbox/mailbox.h"
#include "mailbox/store.h"
#include "mailbox/storeint.h"

static std::string Dir;

static void setup(void) {
    if (!Dir.empty())
        return;
    char tmpl[] = "/tmp/krov-fuzz-index-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    Dir = tmpl;
    Mailspool = strdup((Dir + "/mail").c_str());
    Mailqdir = strdup((Dir + "/mq").c_str());
    Arealist = strdup((Dir + "/areas").c_str());
    mkdir(Mailspool, 0755);
    Uselog = 0;
    setenv("TZ", "UTC", 1);
}

static void put(const std::string &path, const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd == -1)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    if (size < 1)
        return 0;
    int mode = data[0] % 3;
    data++;
    size--;
    std::string txt = std::string(Mailspool) + "/f.txt", ind = std::string(Mailspool) + "/f.ind";
    if (mode == 0) {
        std::string s(reinterpret_cast<const char *>(data), size);
        size_t at = 0;
        while (at <= s.size()) {
            size_t nl = s.find('\n', at);
            std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            line = line.c_str(); // up to an embedded NUL, as a C string
            int prev = 5;
            htype(line.c_str(), &prev);
            char buf[64];
            getaddress(line.c_str(), buf, sizeof(buf));
            mbx_parse_date(line.c_str());
            if (nl == std::string::npos)
                break;
            at = nl + 1;
        }
    } else if (mode == 1) {
        put(ind, data, size);
        // A text as long as the records claim, so that sessions get past
        // the size check with hostile records too.
        std::string text;
        if (size >= 12) {
            size_t pos = 12;
            while (size - pos >= 14) {
                uint32_t len = get_le32(data + pos);
                if (len > MAXINDEXREC || size - pos - 4 < len)
                    break;
                uint32_t sz = get_le32(data + pos + 10);
                if (sz > 4096)
                    break;
                text += "From x\n" + std::string(sz > 7 ? sz - 7 : 0, 'a');
                pos += 4 + len;
            }
        }
        put(txt, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        // The index must look newer than the text or it is rebuilt at once.
        struct timespec ts[2] = {{0, UTIME_NOW}, {4000000000L, 0}};
        utimensat(AT_FDCWD, ind.c_str(), ts, 0);
        struct mbx m;
        memset(&m, 0, sizeof(m));
        m.user = -1;
        strcpy(m.name, "fuzz");
        strcpy(m.area, "f");
        m.areatype = AREA_OWN;
        if (initnotes(&m) == 0) {
            for (int n = 1; n <= m.nmsgs && n <= 64; n++) {
                struct mailindex rec;
                if (mbx_getrecord(&m, n, &rec) == 0)
                    free_index(&rec);
                FILE *fp = mbx_msgopen(&m, n);
                if (fp != nullptr)
                    fclose(fp);
            }
            if (m.nmsgs > 0)
                mbx_mark(&m, 1, BM_DELETE);
        }
        closenotes(&m);
        struct mailindex rec = {};
        for (int n = 1; n <= 64 && get_index(n, "f", &rec) == 0; n++)
            free_index(&rec);
    } else {
        put(txt, data, size);
        unlink(ind.c_str());
        if (IndexFile("f", 0) != 0)
            abort();
        std::string bytes;
        if (store_slurp(ind, bytes) != 0 || !store_index_valid(bytes, static_cast<long>(size)))
            abort(); // a rebuilt index always describes its text
    }
    unlink(txt.c_str());
    unlink(ind.c_str());
    return 0;
}
