// The alert numbers and the error-code mapping.
#include "app/core/AlertNumbers.h"

#include <array>

namespace {

// Translates error codes into alert numbers and lists the alerts with their parameter counts.
// TranslateErrorCodeToAlertNumber scans the runs in table order and takes the first that holds the
// code, both ends included; a run for a single code has first equal to last. Codes and alerts are
// separate numberings that overlap in value: code 2004 gives alert 2024, while alert 2004 belongs
// to codes -56 and -35. The runs do not overlap, so their order has no effect as long as added
// runs keep clear of the others. Both tables are constant and need no set-up.
struct CodeRun {
  int32_t first;
  int32_t last;
  int32_t alert;
};

// Runs of codes (first..last) and the alert each maps to; a code in no run gets alert 1000.
constexpr CodeRun kCodeRuns[] = {
    {1001, 1001, 1001}, {1000, 1000, 1002}, {2152, 2152, 1002}, {1002, 1002, 1003},
    {2001, 2001, 2000}, {2005, 2005, 2002}, {2006, 2006, 2003}, {-56, -56, 2004}, {-35, -35, 2004},
    {2007, 2007, 2005},
    {-36, -36, 2006}, {5, 5, 2006}, {32, 37, 2006}, {64, 64, 2006}, {770, 770, 2006}, {776, 776, 2006},
    {778, 779, 2006}, {781, 782, 2006}, {851, 853, 2006}, {2150, 2150, 2006}, {2200, 2214, 2006},
    {2219, 2220, 2006}, {2250, 2254, 2006}, {2256, 2256, 2006}, {2350, 2350, 2006}, {2861, 2863, 2006},
    {3500, 3500, 2006}, {3550, 3551, 2006}, {12154, 12155, 2006}, {12159, 12159, 2006}, {12168, 12170, 2006},
    {12174, 12174, 2006}, {12650, 12650, 2006},
    {2153, 2153, 2007}, {2183, 2183, 2007},
    {-108, -108, 2008}, {2154, 2154, 2008}, {2860, 2860, 2008}, {12153, 12153, 2008},
    {2155, 2157, 2009}, {2159, 2159, 2010}, {2158, 2158, 2011},
    {2776, 2776, 2013}, {2852, 2852, 2013}, {2977, 2977, 2013},
    {2160, 2160, 2014}, {2300, 2301, 2014}, {2304, 2304, 2014}, {2306, 2308, 2014}, {2311, 2311, 2014},
    {2315, 2316, 2014},
    {2302, 2302, 2015}, {2164, 2166, 2016}, {2168, 2168, 2017}, {2024, 2024, 2018},
    {2161, 2161, 2019}, {2303, 2303, 2019}, {2169, 2170, 2020}, {2173, 2173, 2021},
    {2550, 2555, 2022}, {2600, 2605, 2022}, {2172, 2172, 2023}, {2004, 2004, 2024}, {2351, 2351, 2026},
    {2174, 2174, 2027}, {2175, 2175, 2028}, {2162, 2163, 2029}, {2305, 2305, 2029},
    {2176, 2177, 2030}, {12172, 12172, 2030},
    {2018, 2019, 2031}, {2779, 2779, 2031}, {2855, 2856, 2031}, {2858, 2858, 2031}, {2864, 2864, 2031},
    {2981, 2982, 2031}, {2984, 2985, 2031}, {2990, 2990, 2031}, {12150, 12151, 2031},
    {2015, 2015, 2032}, {2976, 2976, 2032}, {12161, 12161, 2032},
    {4570, 4574, 2033}, {2184, 2184, 2034}, {2904, 2904, 2034}, {2180, 2180, 2035}, {2182, 2182, 2036},
    {2181, 2181, 2037},
    {2028, 2028, 2038}, {2313, 2313, 2038}, {2751, 2751, 2038}, {2778, 2778, 2038}, {2854, 2854, 2038},
    {2857, 2857, 2038}, {2978, 2978, 2038}, {2980, 2980, 2038}, {12160, 12160, 2038}, {12167, 12167, 2038},
    {2865, 2866, 2039}, {2011, 2011, 2040}, {2400, 2400, 2040}, {2401, 2401, 2041}, {2402, 2402, 2043},
    {2026, 2026, 2044}, {2752, 2752, 2046}, {2753, 2753, 2047}, {2016, 2017, 2049}, {2185, 2186, 2050},
    {2777, 2777, 2051}, {2853, 2853, 2051}, {2310, 2310, 2052}, {2020, 2020, 2053}, {2312, 2312, 2054},
    {2187, 2187, 2055}, {2188, 2188, 2056},
    {2021, 2022, 2057}, {2900, 2903, 2057}, {2905, 2905, 2057}, {2975, 2975, 2057}, {2979, 2979, 2057},
    {2986, 2989, 2057},
    {2025, 2025, 2058}, {2189, 2189, 2060}, {2314, 2314, 2062}, {12164, 12165, 2063}, {12166, 12166, 2064},
    {2191, 2191, 2066}, {2192, 2192, 2069}, {2034, 2034, 2070}, {2035, 2035, 2071}, {2780, 2780, 2072},
    {2009, 2009, 2505}, {2309, 2309, 2505}, {12173, 12173, 2505},
};

// Alerts that report an exception get four parameters: "", the disk, the codes text and the
// application's name. The others are shown directly by the code that needs them.
constexpr int kReported = 4;

// Every alert named in kCodeRuns, and the default 1000, has a row here with kReported, because
// BKApplication::ReportException passes four parameters whichever alert the code leads to. A run
// that maps to a new alert therefore needs a row as well. The count limits what the alert's text
// may use: where one parameter is passed, "::2" would be shown as typed. PlixAlert does not
// consult this table; it takes the text and the quit flag from the catalogue, so changing a row
// alone does not change what an alert does. Alert 2024 is the one row marked as quitting, and its
// catalogue "Flags" must agree.
constexpr ShownAlert kShownAlerts[] = {
    {1000, kReported, false}, {1001, kReported, false}, {1002, kReported, false}, {1003, kReported, false},
    {2000, kReported, false}, {2002, kReported, false}, {2003, kReported, false}, {2004, kReported, false},
    {2005, kReported, false}, {2006, kReported, false}, {2007, kReported, false}, {2008, kReported, false},
    {2009, kReported, false}, {2010, kReported, false}, {2011, kReported, false}, {2012, kReported, false},
    {2013, kReported, false}, {2014, kReported, false}, {2015, kReported, false}, {2016, kReported, false},
    {2017, kReported, false}, {2018, kReported, false}, {2019, kReported, false}, {2020, kReported, false},
    {2021, kReported, false}, {2022, kReported, false}, {2023, kReported, false}, {2024, kReported, true},
    {2026, kReported, false}, {2027, kReported, false}, {2028, kReported, false}, {2029, kReported, false},
    {2030, kReported, false}, {2031, kReported, false}, {2032, kReported, false}, {2033, kReported, false},
    {2034, kReported, false}, {2035, kReported, false}, {2036, kReported, false}, {2037, kReported, false},
    {2038, kReported, false}, {2039, kReported, false}, {2040, kReported, false}, {2041, kReported, false},
    {2043, kReported, false}, {2044, kReported, false}, {2046, kReported, false}, {2047, kReported, false},
    {2049, kReported, false}, {2050, kReported, false}, {2051, kReported, false}, {2052, kReported, false},
    {2053, kReported, false}, {2054, kReported, false}, {2055, kReported, false}, {2056, kReported, false},
    {2057, kReported, false}, {2058, kReported, false}, {2060, kReported, false}, {2062, kReported, false},
    {2063, kReported, false}, {2064, kReported, false}, {2066, kReported, false}, {2069, kReported, false},
    {2070, kReported, false}, {2071, kReported, false}, {2072, kReported, false}, {2505, kReported, false},
    // Shown directly: the disk's drive-list or display name, a status, a word.
    {2067, 3, false}, {2068, 3, false}, {2501, 0, false}, {2503, 1, false}, {2508, 1, false},
    {2509, 1, false}, {2510, 1, false}, {2511, 1, false}, {2513, 1, false}, {2514, 1, false},
    {2515, 1, false}, {2516, 4, false}, {2517, 4, false}, {2518, 3, false}, {2520, 0, false},
    {2530, 1, false}, {2531, 1, false}, {2532, 3, false}, {2533, 1, false},
    {3501, 0, false}, {3502, 0, false}, {3504, 1, false},
};

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole run of the program
// and nothing is copied.
std::span<const ShownAlert> ShownAlerts() { return kShownAlerts; }

// Accepts any value, including 0 and negative codes. For example 2208 lies in the run 2200 to 2214
// and gives alert 2006, while 2215 falls in the gap before 2219 and gives the default 1000.
// Application error 4010 of RaiseNilPointer and 2033 of BKApplication::ValidateException are in no
// run either, so both are reported with alert 1000.
int32_t TranslateErrorCodeToAlertNumber(int32_t code) {
  for (const auto& run : kCodeRuns) {
    if (code >= run.first && code <= run.last) return run.alert;
  }
  return kDefaultErrorAlert;
}
