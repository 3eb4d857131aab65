/*
 * Builds a location from a latitude and a longitude, passing both on unchecked.
 */
#include "palvora/PalvoraGeoLocation.h"

PalvoraGeoLocation PalvoraGeoLocation::initWithLatitude(double latitude, double longitude) {
  PalvoraGeoLocation location;
  location.setLatitude(latitude);
  location.setLongitude(longitude);
  return location;
}
