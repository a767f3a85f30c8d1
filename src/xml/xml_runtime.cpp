#include "xml/xml_runtime.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <mutex>

namespace norvxml {
namespace {

void SilentGeneric(void*, const char*, ...) {}
void SilentStructured(void*, xmlErrorPtr) {}

std::once_flag g_initOnce;
thread_local bool t_prepared = false;

}  // namespace

void PrepareThread() {
  // A library loaded into a host never calls xmlCleanupParser: the host or
  // another library may still use libxml2.
  std::call_once(g_initOnce, [] { xmlInitParser(); });
  if (!t_prepared) {
    xmlSetGenericErrorFunc(nullptr, SilentGeneric);
    xmlSetStructuredErrorFunc(nullptr, SilentStructured);
    t_prepared = true;
  }
}

int ParseOptions() {
  return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
         XML_PARSE_NOBLANKS;
}

}  // namespace norvxml
