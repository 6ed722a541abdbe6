# Build-time settings of the product. Each is a cache variable (override with -D at configure time);
# they generate one header for the C++ programs and the environment of the page's build.
# At run time, tests and the demo point the programs at a local world without a rebuild: see
# src/settings/settings.h (the VARNIX_SETTINGS_FILE override).

set(VARNIX_PRODUCT_NAME "Nuvrel Network" CACHE STRING "Product name")
set(VARNIX_VERSION "1.3.7" CACHE STRING "Dotted version shown to users and in the User-Agent")
set(VARNIX_BUILD_NUMBER "810" CACHE STRING "Build number")
set(VARNIX_COMMIT_VERSION "9e7a028f" CACHE STRING "Commit id in the page's crash-report release")
set(VARNIX_SENTRY_DSN "" CACHE STRING "Crash-report DSN; empty switches crash reporting off")
set(VARNIX_PROVIDER_DOMAIN "config.nuvrel.network" CACHE STRING
    "Provider configuration domain for SRV discovery")
set(VARNIX_FALLBACK_ENDPOINTS
    "api1.nuvrel.network;api2.nuvrel.network;api3.nuvrel.network;api4.nuvrel.network;api5.nuvrel.network;api6.nuvrel.network"
    CACHE STRING "Six provider API hosts, tried in order when SRV discovery fails")
set(VARNIX_METADATA_HOST "meta.nuvrel.network" CACHE STRING "Host of /apps/dologin.json")
set(VARNIX_UPDATE_HOST "update.nuvrel.network" CACHE STRING "Host of /appcast.xml")
set(VARNIX_DOH_HOST_UPSTREAMS "https://doh.pub/dns-query;https://dns.alidns.com/dns-query;https://dns.quad9.net"
    CACHE STRING "The three host-named DNS-over-HTTPS upstreams after the four fixed addresses")
set(VARNIX_TRACE_HOSTS "www.cloudflare.com;1.1.1.1" CACHE STRING "Hosts of the /cdn-cgi/trace probes")
set(VARNIX_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (base64) that Linux update packages must be signed with; empty: none is trusted")
set(VARNIX_HELP_HOST "help.nuvrel.network" CACHE STRING "Host of the help-centre article")
set(VARNIX_TIMESTAMP_HOST "timestamp.apple.com" CACHE STRING
    "Code-signing time-stamp host that ends the system proxy's bypass list")
set(VARNIX_DELAY_TEST_HOST "www.gstatic.com" CACHE STRING "Host of the node delay-test URL")

function(varnix_cxx_string_list out list)
  set(items "")
  foreach(item IN LISTS list)
    string(APPEND items "\"${item}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

varnix_cxx_string_list(VARNIX_FALLBACK_ENDPOINTS_CXX "${VARNIX_FALLBACK_ENDPOINTS}")
varnix_cxx_string_list(VARNIX_DOH_HOST_UPSTREAMS_CXX "${VARNIX_DOH_HOST_UPSTREAMS}")
varnix_cxx_string_list(VARNIX_TRACE_HOSTS_CXX "${VARNIX_TRACE_HOSTS}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)

# The page's build reads the same values as Vite constants.
string(REPLACE ";" "," VARNIX_FALLBACK_ENDPOINTS_CSV "${VARNIX_FALLBACK_ENDPOINTS}")
set(VARNIX_PAGE_BUILD_ENV
    "VITE_SENTRY_DSN=${VARNIX_SENTRY_DSN}"
    "VITE_PROVIDER_DOMAIN=${VARNIX_PROVIDER_DOMAIN}"
    "VITE_FALLBACK_ENDPOINTS=${VARNIX_FALLBACK_ENDPOINTS_CSV}"
    "VITE_METADATA_HOST=${VARNIX_METADATA_HOST}"
    "VITE_HELP_HOST=${VARNIX_HELP_HOST}"
    "VITE_DELAY_TEST_HOST=${VARNIX_DELAY_TEST_HOST}")
