// The country module: sighting statistics with the dominating country, the
// active country and its auto-detected flag, and the support-data section.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <radiodcommon/linked_map.h>
#include <radiodcommon/sysprt.h>

#include "country_table.h"
#include "radioctl/radioctl_country.h"

namespace {

// Init moves the state through these values in order. Every other entry point acts only in
// kInitialised.
enum State { kNotInitialised = 0, kInitialising = 1, kInitialised = 2 };

struct Sighting {
    char cc[2]; // first: the record is its own map key
    uint8_t info; // given with the first sighting; kept only
    bool special;
    // Number of sightings of this code since the last reset.
    uint32_t count;
};

struct Module {
    int state;
    linked_map stats; // two characters -> Sighting, freed by the map
    // Each sighting adds to exactly one of the two totals: this one for non-special codes,
    // special_total for the rest.
    uint32_t known_total;
    uint32_t special_total;
    int active; // ISO 3166 numeric
    // Stored as given by the setter and read back by the getter; nothing else uses it.
    int auto_detected;
    dbg_support_data_section section;
};

Module g;

bool initialised() { return g.state == kInitialised; }

// Compares the first two bytes only. The stored record, whose code comes first, and a caller's
// two-letter text therefore match on the code alone.
int compare_cc(const void *stored, const void *other) { return std::memcmp(stored, other, 2); }

void free_sighting(void *p) { std::free(p); }

// ISO 3166-1's user-assigned and placeholder codes, and two blanks.
bool is_special(const char *c) {
    // The comparison is case-sensitive, so "qm" does not count as special.
    return (c[0] == ' ' && c[1] == ' ') || (c[0] == 'A' && c[1] == 'A') ||
           (c[0] == 'Q' && c[1] >= 'M' && c[1] <= 'Z') ||
           (c[0] == 'X' && c[1] >= 'A' && c[1] <= 'Z') || (c[0] == 'Z' && c[1] == 'Z');
}

// Share in per mille, rounded to the next step of 5; 64 bits so long counts do not wrap.
uint64_t rounded_per_mille(uint32_t count, uint32_t total) {
    // Example: 101 of 200 gives 505 + 5 = 510. The total must be nonzero, and each caller checks
    // its total before calling.
    return static_cast<uint64_t>(count) * 1000u / total + 5u;
}

template <class Fn>
void for_each_sighting(Fn fn) {
    // Visits the records in the map's linked order, which also decides ties in
    // radioctl_get_dominating_cc.
    for (linked_map_node *n = g.stats.first; n; n = n->next)
        fn(*static_cast<const Sighting *>(n->value));
}

} // namespace

extern "C" {

int radioctl_country_init(void) {
    // A second call while initialising or initialised returns 0 and does nothing.
    if (g.state != kNotInitialised)
        return 0;
    g.state = kInitialising;
    // The map is set up before the section is registered, because the callback walks it.
    linked_map_init_custom_cmp(&g.stats, compare_cc, nullptr, free_sighting);
    g.section = dbg_support_data_section{radioctl_country_callback, "WLAN_AUTOCOUNTRY",
                                         "WLAN neighbor country distribution", nullptr};
    dbg_support_data_register(&g.section);
    g.state = kInitialised;
    return 0;
}

void radioctl_country_deinit(void) {
    if (g.state == kNotInitialised)
        return;
    dbg_support_data_unregister(&g.section);
    linked_map_clear(&g.stats);
    // Resetting the whole module returns the state to kNotInitialised, so init can run again.
    g = Module{};
}

// Drops all sightings and both totals. Returns -22 when the module is not initialised.
int radioctl_init_cc_hist_data(void) {
    if (!initialised())
        return -22;
    linked_map_clear(&g.stats);
    g.known_total = 0;
    g.special_total = 0;
    return 0;
}

void radioctl_add_cc_hist_data(const char *cc, uint8_t info) {
    if (!initialised() || !cc)
        return;
    // The lookup uses the caller's text as the key; only its first two characters are compared.
    auto *s = static_cast<Sighting *>(linked_map_get(&g.stats, cc));
    if (!s) {
        // info and the special flag are fixed by the first sighting of a code. Later sightings
        // only add to its count, and a refused put leaves the sighting uncounted.
        s = static_cast<Sighting *>(std::malloc(sizeof(Sighting)));
        if (!s) {
            sysprt_err(nullptr, "Insufficient memory");
            return;
        }
        *s = Sighting{{cc[0], cc[1]}, info, is_special(cc), 0};
        if (linked_map_put(&g.stats, s, s) != 0) {
            std::free(s);
            return;
        }
    }
    ++s->count;
    ++(s->special ? g.special_total : g.known_total);
}

// Picks the non-special code with the highest count, taking the earliest in map order on a tie. It
// wins only if its rounded share reaches 510: 101 of 200 qualifies, while 100 of 200 gives 505 and
// returns the default.
int radioctl_get_dominating_cc(void) {
    if (!initialised())
        return 0;
    const Sighting *best = nullptr;
    for_each_sighting([&best](const Sighting &s) {
        if (!s.special && (!best || s.count > best->count))
            best = &s;
    });
    if (best && g.known_total != 0 && rounded_per_mille(best->count, g.known_total) >= 510) {
        const char code[3] = {best->cc[0], best->cc[1], '\0'};
        // A dominating code missing from the table also yields the default, and the lookup logs a
        // warning.
        return radioctl_get_iso3166_num_from_alpha2(code);
    }
    return RADIOCTL_COUNTRY_DEFAULT_ISO3166_NUM;
}

void radioctl_country_set_active_by_tel_code(const char *code) {
    if (initialised())
        g.active = radioctl_telephone_code_to_iso3166_num(code);
}

void radioctl_country_set_active_by_iso3166_num(int num) {
    // An unknown number sets the default country instead of the number given.
    if (initialised())
        g.active =
            radioctl_priv::find_country_by_num(num) ? num : RADIOCTL_COUNTRY_DEFAULT_ISO3166_NUM;
}

// Returns 0 before init. It also returns 0 after init until a setter runs, because the module
// starts zeroed.
int radioctl_country_get_active_iso3166_num(void) { return initialised() ? g.active : 0; }

void radioctl_country_set_auto_detected(int detected) {
    if (initialised())
        g.auto_detected = detected;
}

int radioctl_country_get_auto_detected(void) { return initialised() ? g.auto_detected : 0; }

// Writes the active country, then each non-special code with its count, its share of known
// sightings and its table flags, then the special codes as a share of special sightings. For
// example, 1 of 3 known sightings gives 333 + 5 = 338 per mille, printed as 33%.
void radioctl_country_callback(dbg_support_data_writer writer, void *) {
    if (!writer)
        return;
    if (!initialised()) {
        writer("No data available\n");
        return;
    }
    writer("Most frequent known countries during initial scan:\n");
    writer("radioctl_global_iso3166_numeric=%d\n", g.active);
    if (g.known_total != 0) {
        writer("\nCountries found:\n");
        for_each_sighting([writer](const Sighting &s) {
            if (s.special)
                return;
            const char code[3] = {s.cc[0], s.cc[1], '\0'};
            const radioctl_priv::CountryRow *row = radioctl_priv::find_country_by_alpha2(code);
            writer(" %3d x %c%c, %3d%%%s%s%s\n", static_cast<int>(s.count), s.cc[0], s.cc[1],
                   static_cast<int>(rounded_per_mille(s.count, g.known_total) / 10),
                   row ? " (known)" : "", row && row->etsi ? " (etsi)" : "",
                   row && row->numeric == g.active ? " (current)" : "");
        });
    }
    if (g.special_total != 0) {
        writer("\nSpecial defined countries ignored:\n");
        for_each_sighting([writer](const Sighting &s) {
            if (s.special)
                writer(" %3d x %c%c, %3d%%\n", static_cast<int>(s.count), s.cc[0], s.cc[1],
                       static_cast<int>(rounded_per_mille(s.count, g.special_total) / 10));
        });
    }
}

} // extern "C"
