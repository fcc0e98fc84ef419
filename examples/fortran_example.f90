! The EOF and EEMD routines called directly from Fortran, by their link
! names, with default integers, reals and logicals: no interface glue.
program fortran_example
  implicit none
  integer, parameter :: nx = 8, nt = 4, nmodes = 2, n = 64, nm = 3
  integer :: icovcor, iminnxnt, imaxnxnt, i, t, ens, seed
  double precision :: data(nx, nt), weights(nx), eigenvalues(nmodes)
  double precision :: eigenvectors(nx, nmodes), princomp(nt, nmodes)
  double precision :: variance(nmodes), cumvariance(nmodes)
  double precision :: spacked(nt*(nt+1)/2), evals(nt), evecs(nt, nmodes)
  double precision :: rlawork(8*nt), tentpcs(nx, nmodes), packed(nt*(nt+1)/2)
  integer :: ilawork(5*nt), ifail(nt)
  logical :: switched
  real :: x(n), ratio, modes(n, nm + 2)

  do t = 1, nt
    do i = 1, nx
      data(i, t) = sin(0.7d0 * i) * t + cos(1.3d0 * i) * (t - 2.5d0)**2
    end do
  end do
  weights = 1.0d0
  icovcor = 0
  iminnxnt = nt
  imaxnxnt = nx

  ! The covariance matrix alone, in packed storage; switched is a logical.
  switched = .true.
  call deofcovcor(data, nx, nt, icovcor, 0, 1, packed, switched, iminnxnt)
  print '(a, 3f12.5)', ' packed covariance, first elements:', packed(1:3)

  call deof(data, nx, nt, nmodes, icovcor, eigenvalues, eigenvectors, princomp, &
            variance, cumvariance, iminnxnt, imaxnxnt, spacked, evals, evecs, &
            rlawork, ilawork, ifail, tentpcs, weights)
  print '(a, 2f10.4)', ' variance of the two modes (%):', variance

  do i = 1, n
    x(i) = sin(0.2 * i) + 0.5 * sin(1.1 * i)
  end do
  ratio = 0.0
  ens = 1
  seed = 1
  call eemd(n, x, ratio, ens, nm, seed, modes)
  print '(a, es12.4)', ' largest |input - sum of modes|:', &
        maxval(abs(x - sum(modes(:, 2:nm + 2), dim=2)))
  if (maxval(abs(x - sum(modes(:, 2:nm + 2), dim=2))) > 1e-4) stop 1
end program fortran_example
