// The management-service backend of the adapter facility: the VARIANT
// conversions, the live queries, and COM set-up on the querying thread.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "check.h"
#include "platform/adapter_source.h"
#include "platform/wmi_values_windows.h"

#include <oleauto.h>

#include <set>
#include <thread>

using platform::AdapterSource;

namespace {

// A VARIANT that clears itself.
struct Variant {
    VARIANT v;
    Variant() { ::VariantInit(&v); }
    ~Variant() { ::VariantClear(&v); }
    Variant(const Variant &) = delete;
    Variant &operator=(const Variant &) = delete;
};

void set_string_array(Variant &value, std::initializer_list<const wchar_t *> items)
{
    SAFEARRAY *array = ::SafeArrayCreateVector(VT_BSTR, 0, ULONG(items.size()));
    LONG i = 0;
    for (const wchar_t *item : items) {
        BSTR element = item ? ::SysAllocString(item) : nullptr;
        ::SafeArrayPutElement(array, &i, element);  // copies the BSTR
        ::SysFreeString(element);
        ++i;
    }
    value.v.vt = VT_ARRAY | VT_BSTR;
    value.v.parray = array;
}

std::string join(const std::vector<std::string> &items)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? ", '" : "'") + items[i] + "'";
    return text + "]";
}

std::string show(const std::optional<std::vector<std::string>> &items) { return items ? join(*items) : "null"; }

// The host's IPv4 unicast addresses by the IP helper API, a second opinion
// independent of the management service.
std::set<std::string> ip_helper_ipv4_addresses()
{
    std::set<std::string> addresses;
    ULONG size = 64 * 1024;
    std::vector<char> storage(size);
    auto *list = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(storage.data());
    if (::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                               nullptr, list, &size) != NO_ERROR)
        return addresses;
    for (auto *adapter = list; adapter; adapter = adapter->Next) {
        for (auto *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(unicast->Address.lpSockaddr);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            addresses.insert(text);
        }
    }
    return addresses;
}

} // namespace

TEST_CASE(null_and_missing_values_become_empty_optionals)
{
    Variant null_value;
    null_value.v.vt = VT_NULL;
    Variant missing;  // VT_EMPTY: what a property the class lacks reads as
    for (const VARIANT *value : {&null_value.v, &missing.v}) {
        CHECK(!platform::wmi_string(*value));
        CHECK(!platform::wmi_string_array(*value));
        CHECK(!platform::wmi_uint32(*value));
        CHECK(!platform::wmi_bool(*value));
    }
}

TEST_CASE(string_arrays_keep_order_and_tell_empty_from_null)
{
    Variant addresses;
    set_string_array(addresses, {L"192.168.1.20", L"fe80::1c2d:3e4f:5a6b:7c8d"});
    const auto list = platform::wmi_string_array(addresses.v);
    CHECK_EQ(show(list), std::string("['192.168.1.20', 'fe80::1c2d:3e4f:5a6b:7c8d']"));

    Variant empty;
    set_string_array(empty, {});
    const auto none = platform::wmi_string_array(empty.v);
    REQUIRE(none);
    CHECK(none->empty());

    // A null element keeps its place, so addresses and subnets stay paired.
    Variant gap;
    set_string_array(gap, {L"10.0.0.5", nullptr, L"64"});
    CHECK_EQ(show(platform::wmi_string_array(gap.v)), std::string("['10.0.0.5', '', '64']"));

    // A lone text is not an array of texts.
    Variant lone;
    lone.v.vt = VT_BSTR;
    lone.v.bstrVal = ::SysAllocString(L"10.0.0.5");
    CHECK(!platform::wmi_string_array(lone.v));
}

TEST_CASE(texts_numbers_and_flags_convert_as_the_service_sends_them)
{
    Variant name;
    name.v.vt = VT_BSTR;
    name.v.bstrVal = ::SysAllocString(L"Ethernet \u00e9\u4e2d");  // "é" and a CJK sign survive as UTF-8
    CHECK_EQ(platform::wmi_string(name.v).value_or("null"), std::string("Ethernet \xC3\xA9\xE4\xB8\xAD"));

    Variant empty_name;
    empty_name.v.vt = VT_BSTR;
    empty_name.v.bstrVal = nullptr;  // a null BSTR is the empty text
    CHECK_EQ(platform::wmi_string(empty_name.v).value_or("null"), std::string());

    Variant index;
    index.v.vt = VT_I4;  // how CIM uint32 travels
    index.v.lVal = -1;
    CHECK_EQ(platform::wmi_uint32(index.v).value_or(0), uint32_t(0xFFFFFFFFu));
    index.v.lVal = 12;
    CHECK_EQ(platform::wmi_uint32(index.v).value_or(0), uint32_t(12));

    Variant dhcp;
    dhcp.v.vt = VT_BOOL;
    dhcp.v.boolVal = VARIANT_TRUE;
    CHECK_EQ(platform::wmi_bool(dhcp.v).value_or(false), true);
    dhcp.v.boolVal = VARIANT_FALSE;
    CHECK_EQ(platform::wmi_bool(dhcp.v).value_or(true), false);

    // A text where a number or flag belongs is not guessed at.
    CHECK(!platform::wmi_uint32(name.v));
    CHECK(!platform::wmi_bool(name.v));
}

TEST_CASE(the_queries_return_this_machines_adapters)
{
    AdapterSource source;
    std::string error;
    const auto snapshot = source.query(error);
    if (!snapshot)
        check::note("query failed: " + error);
    REQUIRE(snapshot);
    CHECK(error.empty());

    check::note(std::to_string(snapshot->adapters.size()) + " adapters, " +
                std::to_string(snapshot->configurations.size()) + " IP-enabled configurations");
    int adapters_with_name = 0;
    for (const auto &adapter : snapshot->adapters) {
        check::note("adapter Index " + std::to_string(adapter.Index) + " InterfaceIndex " +
                    std::to_string(adapter.InterfaceIndex) + " NetConnectionID " +
                    (adapter.NetConnectionID ? "'" + *adapter.NetConnectionID + "'" : std::string("null")));
        adapters_with_name += adapter.NetConnectionID && !adapter.NetConnectionID->empty();
    }
    std::set<std::string> wmi_ipv4;
    for (const auto &configuration : snapshot->configurations) {
        check::note("configuration Index " + std::to_string(configuration.Index) + " '" + configuration.Description +
                    "' IPAddress " + show(configuration.IPAddress) + " IPSubnet " + show(configuration.IPSubnet) +
                    " DefaultIPGateway " + show(configuration.DefaultIPGateway) +
                    " DHCPEnabled " + (configuration.DHCPEnabled ? "true" : "false"));
        if (configuration.IPAddress)
            for (const auto &address : *configuration.IPAddress)
                if (address.find(':') == std::string::npos)
                    wmi_ipv4.insert(address);
    }

    // Every IPv4 address the service names belongs to this machine, and an
    // address of this machine other than loopback shows up in it.
    const std::set<std::string> host_ipv4 = ip_helper_ipv4_addresses();
    for (const auto &address : wmi_ipv4) {
        if (!host_ipv4.count(address))
            check::note("not an address of this machine: " + address);
        CHECK(host_ipv4.count(address) == 1);
    }
    bool host_has_outside_address = false;
    for (const auto &address : host_ipv4)
        host_has_outside_address = host_has_outside_address || address.rfind("127.", 0) != 0;
    if (host_has_outside_address)
        CHECK(!wmi_ipv4.empty());

    // Each configuration pairs with its adapter by Index. Windows also names
    // its connections; wine's adapters have no NetConnectionID.
    for (const auto &configuration : snapshot->configurations) {
        bool paired = false;
        for (const auto &adapter : snapshot->adapters)
            paired = paired || adapter.Index == configuration.Index;
        CHECK(paired);
    }
    if (!check::under_wine() && !snapshot->configurations.empty())
        CHECK(adapters_with_name > 0);

    // A second pass on the same source gives the same picture.
    const auto again = source.query(error);
    REQUIRE(again);
    CHECK_EQ(again->configurations.size(), snapshot->configurations.size());
}

TEST_CASE(com_is_released_by_the_source_that_set_it_up)
{
    // On a thread without COM, the source initialises it and its destruction
    // ends it: afterwards the thread can enter a single-threaded apartment,
    // which it could not while the source's multithreaded one was alive.
    HRESULT after = E_FAIL;
    std::string error;
    bool queried = false;
    std::thread([&] {
        {
            AdapterSource source;
            queried = source.query(error).has_value();
            HRESULT during = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            CHECK(during == RPC_E_CHANGED_MODE);
        }
        after = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(after))
            ::CoUninitialize();
    }).join();
    CHECK(queried);
    CHECK(after == S_OK);
}

TEST_CASE(a_thread_that_already_has_com_keeps_it)
{
    // A thread already in a single-threaded apartment: the source makes do
    // with it and must not end it on destruction.
    HRESULT after = E_FAIL;
    bool queried = false;
    std::thread([&] {
        const HRESULT own = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CHECK(own == S_OK);
        {
            AdapterSource source;
            std::string error;
            queried = source.query(error).has_value();
        }
        after = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_FALSE: still initialised
        if (SUCCEEDED(after))
            ::CoUninitialize();
        ::CoUninitialize();
    }).join();
    CHECK(queried);
    CHECK(after == S_FALSE);
}

CHECK_MAIN
