/// @file
/// A geographic position: latitude and longitude in degrees (no range check).
///
/// Threads: a plain value; copies may be used on any threads, one object is changed by one thread
/// at a time.
#pragma once

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// A geographic position in degrees.
class PalvoraGeoLocation {
 public:
  PalvoraGeoLocation() = default;
  /// A position with both coordinates set.
  static PalvoraGeoLocation initWithLatitude(double latitude, double longitude);

  ///@{
  /// Latitude in degrees.
  double latitude() const { return latitude_; }
  void setLatitude(double value) { latitude_ = value; }
  ///@}
  ///@{
  /// Longitude in degrees.
  double longitude() const { return longitude_; }
  void setLongitude(double value) { longitude_ = value; }
  ///@}

  ///@{
  /// Positions are equal when both coordinates are equal.
  bool operator==(const PalvoraGeoLocation& other) const {
    return latitude_ == other.latitude_ && longitude_ == other.longitude_;
  }
  bool operator!=(const PalvoraGeoLocation& other) const { return !(*this == other); }
  ///@}

 private:
  double latitude_ = 0;
  double longitude_ = 0;
};

PALVORA_API_END
