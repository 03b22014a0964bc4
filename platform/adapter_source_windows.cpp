/*
 * Reads network adapters and their IP configurations through WMI and returns them as one snapshot.
 * The constructor sets up COM for the calling thread and stores the outcome, which each query
 * checks before it connects. A query then connects to ROOT\CIMV2, sets the proxy's security, and
 * runs two WQL queries whose instances are turned into plain records. The wmi_ functions convert
 * VARIANTs and answer nullopt for a type they do not accept, which the record builders replace
 * with a default or pass on. Interface pointers, strings and property values are released by small
 * owner classes on every return path.
 */
#include "platform/adapter_source.h"

#include "platform/windows_text_windows.h"
#include "platform/wmi_values_windows.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cstdio>
#include <cwchar>

namespace platform {

namespace {

constexpr const wchar_t *ADAPTERS_QUERY = L"SELECT Index, NetConnectionID, InterfaceIndex FROM Win32_NetworkAdapter";
// The WHERE clause leaves out adapters without IP enabled, so the snapshot can hold adapters with
// no matching configuration. Index is selected in both queries to link the two.
constexpr const wchar_t *CONFIGURATIONS_QUERY =
    L"SELECT Index, Description, IPAddress, IPSubnet, DefaultIPGateway, DHCPEnabled "
    L"FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE";

// How long one instance may take to arrive before the poll is given up; the
// service answers in milliseconds when it is healthy.
constexpr long NEXT_INSTANCE_TIMEOUT_MS = 30000;

// Owns one COM reference and releases it on destruction. It has no AddRef, so copying is barred: a
// copy would release the same reference twice.
template <class Interface>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr()
    {
        if (p_)
            p_->Release();
    }
    ComPtr(const ComPtr &) = delete;
    ComPtr &operator=(const ComPtr &) = delete;

    Interface *get() const { return p_; }
    Interface *operator->() const { return p_; }
    // For calls that return an interface through a pointer argument. Any reference already held is
    // released first, since the callee overwrites the pointer without looking at it.
    Interface **out()
    {
        if (p_)
            p_->Release();
        p_ = nullptr;
        return &p_;
    }

private:
    Interface *p_ = nullptr;
};

// WMI methods take BSTRs, which carry a length before the text, so a plain wide literal will not
// do. SysFreeString accepts null, so a failed allocation needs no extra care on destruction.
class Bstr {
public:
    explicit Bstr(const wchar_t *text) : b_(::SysAllocString(text)) {}
    ~Bstr() { ::SysFreeString(b_); }
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    BSTR get() const { return b_; }

private:
    BSTR b_;
};

// Holds one property of an instance for as long as the object lives. In the record builders it is
// a temporary, which lasts until the end of the full expression, long enough for the wmi_ function
// to copy the value out.
class Property {
public:
    Property(IWbemClassObject *object, const wchar_t *name)
    {
        ::VariantInit(&value_);
        // A property the class does not have (WBEM_E_NOT_FOUND) reads as null.
        if (FAILED(object->Get(name, 0, &value_, nullptr, nullptr)))
            ::VariantInit(&value_);
    }
    ~Property() { ::VariantClear(&value_); }
    Property(const Property &) = delete;
    Property &operator=(const Property &) = delete;
    const VARIANT &value() const { return value_; }

private:
    VARIANT value_;
};

// Builds the error text, with the system's wording if there is one and the bare code otherwise,
// for example "reading failed: error 0x80041010". The code takes 10 characters and a terminator,
// which fits the 16.
std::string describe(const char *what, HRESULT result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    std::string text = std::string(what) + ": ";
    if (auto message = system_message(static_cast<unsigned long>(result)))
        text += *message + " (" + code + ")";
    else
        text += std::string("error ") + code;
    return text;
}

// Runs one WQL query and hands every instance to `each`, in the order the
// service delivers them.
template <class Each>
bool for_each_instance(IWbemServices *services, const wchar_t *wql, const char *what, std::string &error, Each each)
{
    Bstr language(L"WQL");
    Bstr query(wql);
    ComPtr<IEnumWbemClassObject> instances;
    // WBEM_FLAG_RETURN_IMMEDIATELY lets ExecQuery return before results exist, so a faulty query
    // may only show up as a failure of Next below. Forward-only lets the service drop instances
    // already delivered.
    HRESULT result = services->ExecQuery(language.get(), query.get(),
                                         WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                         instances.out());
    if (FAILED(result)) {
        error = describe(what, result);
        return false;
    }
    for (;;) {
        // Declared inside the loop so that each instance is released before the next is fetched.
        // The callback must therefore copy what it needs.
        ComPtr<IWbemClassObject> object;
        ULONG returned = 0;
        result = instances->Next(NEXT_INSTANCE_TIMEOUT_MS, 1, object.out(), &returned);
        // WBEM_S_TIMEDOUT is a success code, so FAILED would not catch it, and with returned at 0
        // it would pass for the end of the list. It has to be tested first.
        if (result == WBEM_S_TIMEDOUT) {
            error = std::string(what) + ": the management service did not answer in time";
            return false;
        }
        if (FAILED(result)) {
            error = describe(what, result);
            return false;
        }
        if (returned == 0)
            return true;  // WBEM_S_FALSE: the last instance has been read
        each(object.get());
    }
}

NetworkAdapter adapter_from(IWbemClassObject *object)
{
    NetworkAdapter adapter;
    // An index that is missing or of an unexpected type becomes 0, while NetConnectionID stays
    // nullopt, so an adapter without a connection name can be told apart.
    adapter.Index = wmi_uint32(Property(object, L"Index").value()).value_or(0);
    adapter.InterfaceIndex = wmi_uint32(Property(object, L"InterfaceIndex").value()).value_or(0);
    adapter.NetConnectionID = wmi_string(Property(object, L"NetConnectionID").value());
    return adapter;
}

AdapterConfiguration configuration_from(IWbemClassObject *object)
{
    AdapterConfiguration configuration;
    configuration.Index = wmi_uint32(Property(object, L"Index").value()).value_or(0);
    configuration.Description = wmi_string(Property(object, L"Description").value()).value_or(std::string());
    // The arrays are passed on as optionals: null in WMI stays nullopt and differs from an empty
    // list.
    configuration.IPAddress = wmi_string_array(Property(object, L"IPAddress").value());
    configuration.IPSubnet = wmi_string_array(Property(object, L"IPSubnet").value());
    configuration.DefaultIPGateway = wmi_string_array(Property(object, L"DefaultIPGateway").value());
    configuration.DHCPEnabled = wmi_bool(Property(object, L"DHCPEnabled").value()).value_or(false);
    return configuration;
}

} // namespace

std::optional<std::string> wmi_string(const VARIANT &value)
{
    if (value.vt != VT_BSTR)
        return std::nullopt;
    // By convention a null BSTR is an empty string, so this is a value and not a missing one.
    if (!value.bstrVal)
        return std::string();
    return utf8_from_wide(value.bstrVal, ::SysStringLen(value.bstrVal));
}

// Accepts only a one-dimensional array of BSTRs. Everything is copied to UTF-8, so the result does
// not depend on the VARIANT after the call.
std::optional<std::vector<std::string>> wmi_string_array(const VARIANT &value)
{
    if (value.vt != (VT_ARRAY | VT_BSTR) || !value.parray)
        return std::nullopt;
    SAFEARRAY *array = value.parray;
    if (::SafeArrayGetDim(array) != 1)
        return std::nullopt;
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) || FAILED(::SafeArrayGetUBound(array, 1, &upper)))
        return std::nullopt;
    std::vector<std::string> items;
    // An empty array has its upper bound one below the lower, for example 0 and -1.
    if (upper < lower)
        return items;
    BSTR *elements = nullptr;
    if (FAILED(::SafeArrayAccessData(array, reinterpret_cast<void **>(&elements))))
        return std::nullopt;
    items.reserve(std::size_t(upper - lower + 1));
    // The data pointer starts at the first element whatever the lower bound is, so the loop counts
    // from 0. Bounds 1 to 2 give i = 0 and 1.
    for (LONG i = 0; i <= upper - lower; ++i) {
        const BSTR element = elements[i];
        items.push_back(element ? utf8_from_wide(element, ::SysStringLen(element)) : std::string());
    }
    ::SafeArrayUnaccessData(array);
    return items;
}

// WMI delivers a uint32 as VT_I4, so the signed types are reinterpreted and not range-checked: an
// lVal of -1 becomes 4294967295.
std::optional<uint32_t> wmi_uint32(const VARIANT &value)
{
    switch (value.vt) {
    case VT_I4: return static_cast<uint32_t>(value.lVal);
    case VT_UI4: return value.ulVal;
    case VT_INT: return static_cast<uint32_t>(value.intVal);
    case VT_UINT: return value.uintVal;
    // Going through uint16_t prevents sign extension: -1 becomes 65535 and not 4294967295.
    case VT_I2: return static_cast<uint32_t>(static_cast<uint16_t>(value.iVal));
    case VT_UI2: return value.uiVal;
    case VT_UI1: return value.bVal;
    default: return std::nullopt;
    }
}

std::optional<bool> wmi_bool(const VARIANT &value)
{
    if (value.vt != VT_BOOL)
        return std::nullopt;
    // VARIANT_TRUE is -1, so the test is against VARIANT_FALSE and not against 1.
    return value.boolVal != VARIANT_FALSE;
}

struct AdapterSource::Impl {
    // Only a successful CoInitializeEx (S_OK or S_FALSE) is balanced by
    // CoUninitialize; RPC_E_CHANGED_MODE means the thread already has COM in
    // another mode, which serves the queries just as well and is not ours to end.
    bool com_initialised = false;
    // The result that query checks. It is S_OK also when the thread already had COM in another
    // mode.
    HRESULT com_status = S_OK;
};

// COM is set up for the thread that runs this constructor. A failure is stored and not thrown, and
// each later query reports it.
AdapterSource::AdapterSource() : impl_(std::make_unique<Impl>())
{
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    impl_->com_initialised = SUCCEEDED(init);
    impl_->com_status = init == RPC_E_CHANGED_MODE ? S_OK : init;
    if (FAILED(impl_->com_status))
        return;
    // Process-wide and settable once: RPC_E_TOO_LATE means the program (or a
    // library in it) chose already, and the proxy blanket set per connection
    // below gives the queries what they need either way.
    ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                           nullptr, EOAC_NONE, nullptr);
}

// CoUninitialize counts per thread, so the object must be destroyed on the thread that created it.
AdapterSource::~AdapterSource()
{
    if (impl_->com_initialised)
        ::CoUninitialize();
}

std::optional<AdapterSnapshot> AdapterSource::query(std::string &error)
{
    if (FAILED(impl_->com_status)) {
        error = describe("COM could not be initialised", impl_->com_status);
        return std::nullopt;
    }
    // A fresh connection each poll: a restarted management service costs one
    // failed poll instead of a dead connection kept for the rest of the run.
    ComPtr<IWbemLocator> locator;
    HRESULT result = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                        reinterpret_cast<void **>(locator.out()));
    if (FAILED(result)) {
        error = describe("the management service locator could not be created", result);
        return std::nullopt;
    }
    // Declared after locator, so it is released first; all COM references taken here are gone
    // before query returns.
    ComPtr<IWbemServices> services;
    Bstr name_space(L"ROOT\\CIMV2");
    result = locator->ConnectServer(name_space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
    if (FAILED(result)) {
        error = describe("connecting to ROOT\\CIMV2 failed", result);
        return std::nullopt;
    }
    // Must come before the first query, because it sets the authentication and impersonation used
    // for calls through this proxy.
    result = ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(result)) {
        error = describe("setting the security of the management connection failed", result);
        return std::nullopt;
    }

    // Both queries fill the same snapshot. If either fails it is dropped whole, so the caller does
    // not get adapters without their configurations.
    AdapterSnapshot snapshot;
    if (!for_each_instance(services.get(), ADAPTERS_QUERY, "reading Win32_NetworkAdapter failed", error,
                           [&](IWbemClassObject *object) { snapshot.adapters.push_back(adapter_from(object)); }))
        return std::nullopt;
    if (!for_each_instance(services.get(), CONFIGURATIONS_QUERY, "reading Win32_NetworkAdapterConfiguration failed",
                           error, [&](IWbemClassObject *object) {
                               snapshot.configurations.push_back(configuration_from(object));
                           }))
        return std::nullopt;
    return snapshot;
}

} // namespace platform
