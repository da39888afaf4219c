// The fixed country table and its lookups.
#include <cstring>
#include <iterator>
#include <string_view>

#include <radiodcommon/sysprt.h>

#include "country_table.h"
#include "radioctl/radioctl_country.h"

namespace radioctl_priv {

namespace {

// Order matters: the first matching row wins.
constexpr CountryRow kCountries[] = {
    {"0234", 566, "NG", false}, {"0255", 834, "TZ", false}, {"0256", 800, "UG", false},
    {"0264", 516, "NA", false}, {"0267", 72, "BW", false},  {"027", 710, "ZA", false},
    {"030", 300, "GR", true},   {"031", 528, "NL", true},   {"032", 56, "BE", true},
    {"033", 250, "FR", true},   {"034", 724, "ES", true},   {"0351", 620, "PT", true},
    {"0352", 442, "LU", true},  {"0353", 372, "IE", true},  {"0357", 196, "CY", true},
    {"0358", 246, "FI", false}, {"036", 348, "HU", true},   {"0371", 428, "LV", true},
    {"0372", 233, "EE", true},  {"0376", 20, "AD", true},   {"0382", 499, "ME", true},
    {"0385", 191, "HR", true},  {"0386", 705, "SI", true},  {"0387", 70, "BA", true},
    {"0389", 807, "MK", true},  {"039", 380, "IT", true},   {"041", 756, "CH", true},
    {"0420", 203, "CZ", false}, {"0421", 703, "SK", true},  {"043", 40, "AT", true},
    {"044", 826, "GB", false},  {"045", 208, "DK", true},   {"046", 752, "SE", true},
    {"047", 578, "NO", true},   {"048", 616, "PL", true},   {"049", 276, "DE", true},
    {"054", 32, "AR", false},   {"061", 36, "AU", false},   {"064", 554, "NZ", false},
    {"066", 764, "TH", false},  {"0972", 376, "IL", false}, {"99", 900, "XA", false},
};
// Fails the build if a row is added or removed without updating the expected count of 42.
static_assert(std::size(kCountries) == 42);

// Upper-cases ASCII letters only; every other byte passes through unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The calling-code rule: the first four characters of the text, so a code of
// four matches any text that begins with it, and a shorter one only itself.
bool calling_code_matches(std::string_view row, const char *text) {
    // Row "027" matches the text "027" but not "0271", because strncmp reaches the row's
    // terminator while the text still has a digit. Row "0234" matches both "0234" and "02345".
    return std::strncmp(row.data(), text, 4) == 0;
}

} // namespace

// Case-insensitive, so "de" and "De" both find the DE row. It reads exactly the first two
// characters of the input.
const CountryRow *find_country_by_alpha2(const char *alpha2) {
    if (!alpha2) {
        sysprt_err(nullptr, "Invalid NULL input.");
        return nullptr;
    }
    for (const CountryRow &r : kCountries) {
        // Only the input is upper-cased, not the row, so every row's code must stay upper-case.
        if (upper(alpha2[0]) == r.alpha2[0] && upper(alpha2[1]) == r.alpha2[1])
            return &r;
    }
    return nullptr;
}

// Linear scan; numbers not in the table, such as 0, return null.
const CountryRow *find_country_by_num(int num) {
    for (const CountryRow &r : kCountries)
        if (r.numeric == num)
            return &r;
    return nullptr;
}

} // namespace radioctl_priv

using radioctl_priv::find_country_by_alpha2;

extern "C" {

int radioctl_is_iso3166_alpha2_known(const char *alpha2) {
    return find_country_by_alpha2(alpha2) ? 1 : 0;
}

// Returns 1 only for a known code whose row has the etsi flag; unknown or null input gives 0.
int radioctl_is_iso3166_alpha2_etsi(const char *alpha2) {
    const radioctl_priv::CountryRow *r = find_country_by_alpha2(alpha2);
    return r && r->etsi ? 1 : 0;
}

// Unknown or null input logs a warning and returns the default country number instead of an error.
int radioctl_get_iso3166_num_from_alpha2(const char *alpha2) {
    if (const radioctl_priv::CountryRow *r = find_country_by_alpha2(alpha2))
        return r->numeric;
    sysprt_wrn(nullptr, "Unknown ISO 3166 alpha2: '%s', returning default country.",
               alpha2 ? alpha2 : "<null>");
    return RADIOCTL_COUNTRY_DEFAULT_ISO3166_NUM;
}

const char *radioctl_get_iso3166_alpha_from_num(int num) {
    const radioctl_priv::CountryRow *r = radioctl_priv::find_country_by_num(num);
    // The returned text points into the static table and must not be freed.
    return r ? r->alpha2 : nullptr;
}

// Scans in table order for the first row whose calling code matches the text. Null input is logged
// as an error; like a miss, it is then warned about and answered with the default number.
int radioctl_telephone_code_to_iso3166_num(const char *code) {
    if (!code) {
        sysprt_err(nullptr, "Invalid NULL input.");
    } else {
        for (const radioctl_priv::CountryRow &r : radioctl_priv::kCountries)
            if (radioctl_priv::calling_code_matches(r.calling_code, code))
                return r.numeric;
    }
    sysprt_wrn(nullptr, "Unknown calling code: '%s', returning default country.",
               code ? code : "<null>");
    return RADIOCTL_COUNTRY_DEFAULT_ISO3166_NUM;
}

} // extern "C"
