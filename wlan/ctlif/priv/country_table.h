// The fixed country table, shared by its lookups and the country module.
#pragma once

namespace radioctl_priv {

struct CountryRow {
    const char *calling_code;
    int numeric; // ISO 3166 numeric
    const char *alpha2;
    bool etsi;
};

// NULL input is logged and finds nothing.
const CountryRow *find_country_by_alpha2(const char *alpha2);
const CountryRow *find_country_by_num(int num);

} // namespace radioctl_priv
