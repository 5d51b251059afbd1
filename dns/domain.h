// Domain name system: resource records, DNS messages, the resolver with its
// memory cache and domain file, and the name server.
//
// Lookup path (caller's process): resolve() -> resolve_rr() -> resolver()
// -> dns_query() -> dcache_search() -> dfile_search() -> [servers over UDP
// port 53] -> ntohdomain() -> dcache_update() -> process "domain update"
// (dfile_update) merges the answers into the domain file later.
//
// Name server: "Domain listener" (drx) takes datagrams on UDP port 53 and
// hands each question to a "Domain server" process (proc_query), which
// answers through resolve_rr() and replies from the address it was asked at.
//
// Every call that may wait says so. In the "network" and "timer" processes,
// and before the main loop runs, nothing waits: lookups use the cache and
// the domain file only, and the file is skipped while it is being replaced.
#ifndef KROV_DNS_DOMAIN_H
#define KROV_DNS_DOMAIN_H

#include <cstdint>

#include "kernel/kernel.h"

struct mbuf;

// Record sources.
#define RR_NONE 0
#define RR_FILE 1
#define RR_QUESTION 4
#define RR_ANSWER 5
#define RR_AUTHORITY 6
#define RR_ADDITIONAL 7
#define RR_QUERY 8
#define RR_INQUERY 9

#define CLASS_IN 1

#define TYPE_A 1
#define TYPE_NS 2
#define TYPE_MD 3
#define TYPE_MF 4
#define TYPE_CNAME 5
#define TYPE_SOA 6
#define TYPE_MB 7
#define TYPE_MG 8
#define TYPE_MR 9
#define TYPE_NULL 10
#define TYPE_WKS 11
#define TYPE_PTR 12
#define TYPE_HINFO 13
#define TYPE_MINFO 14
#define TYPE_MX 15
#define TYPE_TXT 16
#define TYPE_ANY 255
#define NRRTYPES 17 // Dtypes entries, 0 unused

#define TTL_MISSING (-2147483647 - 1) // the file gave no TTL (never sent)
#define DNAME_MAX 512                 // bytes of an expanded name, NUL included
#define DNS_UDPMAX 512                // bytes of a message a resolver sends
#define DNS_REPLYMAX 4352             // bytes of a name-server reply at most

struct rr {
    struct rr *last;
    struct rr *next;
    char source;
    char *comment; // a file line that is not a record; heap
    char *name;    // owner, absolute; heap
    char *suffix;  // origin the file record was read under; heap or null
    int32 ttl;     // seconds; TTL_MISSING none; 0 expired
    int16 rclass;
    int16 type;
    int16 rdlength; // 0: no data (negative record)
    union {
        int32 addr;
        char *name;
        char *data;
        struct {
            char *mname, *rname;
            int32 serial, refresh, retry, expire, minimum;
        } soa;
        struct {
            int16 pref;
            char *exch;
        } mx;
        struct {
            char *cpu, *os;
        } hinfo;
        struct {
            char *rmailbx, *emailbx;
        } minfo;
        struct {
            int32 addr;
            char protocol;
            char bitmap[64];
        } wks;
    } rdata;
};

struct dhdr {
    uint16 id;
    uint8_t qr, opcode, aa, tc, rd, ra, rcode;
    uint16 qdcount, ancount, nscount, arcount;
    struct rr *questions, *answers, *authority, *additional;
};

struct dserver {
    struct dserver *prev, *next;
    int32 address;
    uint16 port;
    int32 timeout; // ms
    int32 srtt, mdev;
    int32 queries, responses, timeouts;
};

extern const char *const Dtypes[NRRTYPES];
extern struct dserver *Dservers;
extern struct rr *Dcache;

// Settings.
extern char *Dsuffix;
extern int Dsuffixl;
extern int DTranslate, DVerbose, Dsubnet_translate;
extern int Dserver_retries;
extern int Dserver_maxwait; // s
extern int Dcache_size;     // records
extern int Dfile_wait_relative; // s
extern int Dfile_upd, Dfile_clean, Dtrace;
extern int Dns_ttl;          // s
extern int dns_maxcli;
extern int32 Dfile_wait_absolute;
extern struct proc *Dfile_updater;
extern int Dsocket; // 1 while the name server listens, -1 off
extern int dns_process_count;

#define DCACHE_MAX 10000  // Dcache_size can be set to at most this many
#define DFILE_MAXREC 5000 // records one file search returns at most

// What the start-up layer lends the resolver (filled by dns_init()).
struct dns_env {
    char **dfile;             // Dfile: the domain file's name
    const int *running;       // nonzero once the main loop runs
    const volatile int *exiting; // nonzero while shutting down
    void (*log)(const char *msg); // one system log line, may be null
};
extern struct dns_env Dns_env;

// Drops counted by the resolver and the name server.
enum dns_drop {
    DNSD_ALIEN,    // answer from another address or port than the queried one
    DNSD_MISMATCH, // answer whose id or question differs from ours
    DNSD_BADMSG,   // message that could not be parsed
    DNSD_BAILIWICK,// record outside the question's names, not cached
    DNSD_BADNAME,  // record with a name the domain file cannot hold
    DNSD_BUSY,     // question dropped: dns_maxcli processes already running
    DNSD_SELF,     // question from one of our own addresses
    DNSD_N
};
extern uint32 Dns_drops[DNSD_N];
extern const char *const Dns_droplabels[DNSD_N];

// --- records ---

struct rr *rr_new(void);               // zeroed, ttl TTL_MISSING, class IN
struct rr *rr_copy(const struct rr *); // deep copy of one record (links null)
void free_rr(struct rr *rrp);          // one record; null ignored
void free_rrlist(struct rr *rrlp);     // a list linked by next
struct rr *rr_append(struct rr **list, struct rr *rrp); // appends, returns rrp
int rr_count(const struct rr *list);
// 0 when search (or any record of the list search) matches target.
int compare_rr(const struct rr *search, const struct rr *target);
int compare_rr_list(const struct rr *searchlist, const struct rr *target);

// The type's name, or "{%d}" in a static buffer.
const char *dtype(int value);
// Writes one record in domain-file format to socket s.
void put_rr(int s, const struct rr *rrp);
// Formats one record in domain-file format into buf; returns buf.
char *rr_format(char *buf, int size, const struct rr *rrp);
// Parses one file line (continuations already joined) into a new record;
// prev gives the name of a line starting with a blank and the origin.
// Comments and unknown types give a record with comment set.
struct rr *rr_parse(const char *line, const struct rr *prev);
// True when name can be written to the domain file and read back as it is
// (no blanks, control characters, "#", ";", "(", ")" or quotes).
int dname_storable(const char *name);

// --- messages ---

// Parses the message in *bpp (consumed) into dhdr; -1 when a section could
// not be parsed (the sections read so far are kept, the counts say what was
// read). The caller frees the lists with free_dhdr().
int ntohdomain(struct dhdr *dhdr, struct mbuf **bpp);
// The same from a flat buffer.
int ntohdomain_buf(struct dhdr *dhdr, const uint8_t *msg, int len);
// Writes dhdr into buffer with compression; the length written, or -1 when
// it does not fit in buflen.
int htondomain(struct dhdr *dhdr, uint8_t *buffer, int buflen);
// A query for the first record of srrp that is not an inverse query, with
// id; the length, or -1 when it does not fit.
int dns_makequery(int op, const struct rr *srrp, uint8_t *buffer, int buflen, uint16 id);
// Expands the name at comp inside msg into full (fullen bytes); the bytes
// the name occupies at comp, or -1 for a bad name.
int dn_expand(const uint8_t *msg, const uint8_t *eom, const uint8_t *comp, char *full,
              int fullen);
void free_dhdr(struct dhdr *dhdr);
// Trace dump of a message to socket s.
void dumpdomain_s(int s, const struct dhdr *dhdr, int32 rtt);
void dumpdomain(const struct dhdr *dhdr, int32 rtt);

// --- resolver (caller's process; may wait unless noted) ---

// 1 when the caller may wait for name servers and the file lock.
int dns_may_wait(void);
char *domainsuffix(const char *dname); // new string
struct rr *dcache_search(struct rr *rrlp);
void dcache_add(struct rr *rrlp);     // list taken over
void dcache_update(struct rr *rrlp);  // list taken over
void dcache_drop(void);               // empties the cache
void dcache_trim(void);               // to Dcache_size
struct rr *dfile_search(struct rr *rrlp);
struct rr *dns_query(struct rr *rrlp);
struct rr *resolver(struct rr *rrlp);
struct rr *resolve_rr(const char *dname, int dtype, int recurse);
struct rr *inverse_a(int32 ip_address);
int32 resolve(const char *name);
char *resolve_a(int32 ip_address, int shorten);
int32 resolve_mx(const char *name);
int resolve_amx(const char *name, int32 not_this_one, int32 Altmx[]);
struct rr *resolve_mailb(const char *name);
int add_nameserver(int32 address, int32 timeout);
int drop_nameserver(int32 address);
// The name of addr from cache and file only, never waiting (inet hook).
int resolve_cached_a(int32 addr, int shorten, char *buf, int size);
// Starts "domain update" when answers wait to be written (any process).
void dfile_kick(void);
// Rewrites the domain file now from the cache (caller's process, waits for
// readers): 0, or -1 with the old file untouched.
int dfile_rewrite(void);

// Plugs the resolver into the network layer's hooks.
void dns_resolver_init(void);

// --- name server ---
int dns_server_start(void); // 0, or -1 when port 53 cannot be had
void dns_server_stop(void);

// Host random bytes (getrandom); never fails.
void dns_random(void *buf, int len);

#endif
