/*
 * Ties the JSON keys of dovreld's answers to the fields of lab's answer structs. The overloads
 * tell the structs apart by the type of a pointer whose value is never read, so a null pointer
 * serves as well as a real one. Each table is built once, on the first call, and later calls
 * return the same object. Structs that sit inside other answers, such as the rows of a preview
 * list, have a table of their own. A key spelled differently from dovreld's is not reported here.
 */
#include "research/cmd/lab/answers.h"

namespace dovrel::lab {

const base::Record& recordOf(const whoamiAnswer*) {
  using T = whoamiAnswer;
  static const base::Record r("whoamiAnswer", {{"enabled", &T::enabled}, {"caller", &T::caller}});
  return r;
}

const base::Record& recordOf(const workCopiesAnswer*) {
  using T = workCopiesAnswer;
  static const base::Record r("workCopiesAnswer", {{"work_copies", &T::work_copies}});
  return r;
}

const base::Record& recordOf(const lookupAnswer*) {
  using T = lookupAnswer;
  static const base::Record r("lookupAnswer", {{"work_copy", &T::work_copy}});
  return r;
}

const base::Record& recordOf(const checkoutAnswer*) {
  using T = checkoutAnswer;
  static const base::Record r("checkoutAnswer",
                              {{"work_copy", &T::work_copy}, {"created", &T::created}, {"notes", &T::notes}});
  return r;
}

const base::Record& recordOf(const docsSpace*) {
  using T = docsSpace;
  static const base::Record r("docsSpace", {{"path", &T::path},
                                            {"exists", &T::exists},
                                            {"git_repo", &T::git_repo},
                                            {"changed", &T::changed}});
  return r;
}

const base::Record& recordOf(const docsSpaceAnswer*) {
  using T = docsSpaceAnswer;
  // The field is optional, so an issue without a doc space differs from one whose folder does not
  // exist yet, which has exists false.
  static const base::Record r("docsSpaceAnswer", {{"docs_space", &T::docs_space}});
  return r;
}

const base::Record& recordOf(const previewRow*) {
  using T = previewRow;
  // Up is optional for the same kind of reason: false means a port preview that is down.
  static const base::Record r("previewRow", {{"name", &T::name},
                                             {"kind", &T::kind},
                                             {"member", &T::member},
                                             {"url", &T::url},
                                             {"mine", &T::mine},
                                             {"up", &T::up}});
  return r;
}

const base::Record& recordOf(const previewListAnswer*) {
  using T = previewListAnswer;
  static const base::Record r("previewListAnswer", {{"previews", &T::previews}});
  return r;
}

const base::Record& recordOf(const previewAnswer*) {
  using T = previewAnswer;
  static const base::Record r("previewAnswer", {{"url", &T::url}, {"login_url", &T::login_url}});
  return r;
}

const base::Record& recordOf(const contextAnswer*) {
  using T = contextAnswer;
  static const base::Record r("contextAnswer", {{"text", &T::text}});
  return r;
}

}  // namespace dovrel::lab
