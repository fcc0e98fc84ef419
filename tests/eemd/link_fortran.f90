! Links only the EEMD object modules into a Fortran program and calls the
! routines by their link names with default integer and real kinds.
program link_fortran
  implicit none
  integer, parameter :: n = 50, m = 4
  real :: x(n), modes(n, m + 2), trend(n), spread, u, g
  real :: ran2, gasdev
  external :: ran2, gasdev
  integer :: i, seed, trials, nmodes, length, failures
  real :: ratio

  failures = 0
  do i = 1, n
    x(i) = sin(0.25 * real(i)) + 0.5 * sin(1.3 * real(i))
  end do

  seed = -5
  u = ran2(seed)
  if (u <= 0.0 .or. u >= 1.0 .or. seed <= 0) failures = failures + 1
  g = gasdev(seed)
  if (abs(g) > 6.6) failures = failures + 1

  length = n
  call standev(length, x, trend, spread)
  if (spread <= 0.0) failures = failures + 1

  ratio = 0.2
  trials = 4
  nmodes = m
  seed = -3471
  call eemd(length, x, ratio, trials, nmodes, seed, modes)
  do i = 1, n
    if (abs(sum(modes(i, 2:m + 2)) - modes(i, 1)) > 1.0e-4) then
      failures = failures + 1
      exit
    end if
  end do

  trials = 1
  call eemd(length, x, ratio, trials, nmodes, seed, modes)
  if (any(modes(:, 1) /= x)) failures = failures + 1

  if (failures /= 0) then
    print *, 'Fortran link test failed:', failures
    error stop 1
  end if
  print *, 'Fortran link test passed'
end program link_fortran
