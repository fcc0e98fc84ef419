"""Reading netCDF fields as users have them (CF conventions)."""
