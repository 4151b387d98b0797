/*
 * Makes the unset-field marker on first use and never destroys it, even at exit.
 */
#include "graphqlmodel/model/storable_map_fetching.h"

const platform::Ref<QMAPITesselTreeUnsetNull>& QMAPITesselTreeUnsetNull::null() {
  static const auto* sentinel =
      new platform::Ref<QMAPITesselTreeUnsetNull>(std::make_shared<QMAPITesselTreeUnsetNull>(Private{}));
  return *sentinel;
}
