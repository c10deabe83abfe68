// The trigger bodies and stored functions of devices and their sources: zrf_QOV_DELETE_DEV_SOURCE
// removes a device source that was only made for the moment (a temporary one, or a temporary
// reference nobody uses any more).
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

constexpr int kTemporaryDevSource = 1, kTemporaryDevSourceRef = 3;

void DeleteDevSourceBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(gen, "IF EXISTS(select 1 from QOV_TEMPORARY t where t.ObjectType=%d and t.ObjectId=ArgId) THEN",
              kTemporaryDevSource);
  DbGenPrintf(gen, "\tdelete from QOV_DEV_SOURCE where Id=ArgId;");
  DbGenPrintf(
      gen,
      "ELSIF EXISTS(select 1 from QOV_TEMPORARY t where t.ObjectType=%d and t.ObjectId=ArgId) AND NOT "
      "EXISTS(select 1 from QOV_PROP_SOURCE ps where ps.SourceId=ArgId) AND NOT EXISTS(select 1 from "
      "QOV_TMPL_SET_SOURCE ts where ts.SourceId=ArgId) THEN",
      kTemporaryDevSourceRef);
  DbGenPrintf(gen, "\tdelete from QOV_DEV_SOURCE where Id=ArgId;");
  DbGenPrintf(gen, "END IF;");
}

}  // namespace

const DbStoredFunc kQovDevSourceFuncs[] = {
    {DeleteDevSourceBody, "QOV_DELETE_DEV_SOURCE", "ArgId int", nullptr},
};
uint32_t QovDevSourceFuncCount() {
  return Count(kQovDevSourceFuncs);
}

}  // namespace qovdb
